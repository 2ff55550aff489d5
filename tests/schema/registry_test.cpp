// Tests of the synced-table registry join this binary with the registry itself.
