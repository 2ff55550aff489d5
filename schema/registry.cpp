// The registry of synced tables lives here (quorvella_schema); the tables are added with the
// change capture.
