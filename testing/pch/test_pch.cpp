// Anchor for the shared test header.
