// Anchors the library so it exists before its first component lands.
