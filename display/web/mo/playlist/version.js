// The playlist module's version; the service reads the same number from mo/playlist/VERSION.
(window.OrvekDisplayVersions = window.OrvekDisplayVersions || {}).playlist = "1.0.0";
