// Anchors the library of the application's GTK views so it exists whatever views have landed.
