// Anchors the support library so it exists before its first helper lands.
