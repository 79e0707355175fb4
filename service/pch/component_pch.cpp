// The library that carries the shared precompiled header of the components.
