// The one source of a precompiled-header target (cmake/Veskar.cmake): the header is its product.
