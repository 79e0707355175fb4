// The media engine's version; the service reads the same number from engine/VERSION.
(window.OrvekDisplayVersions = window.OrvekDisplayVersions || {}).engine = "1.0.0";
