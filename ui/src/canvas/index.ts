// The canvas views and renderer arrive here; the film window loads this chunk on demand.
export {};
