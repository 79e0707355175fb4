// The newspaper module's version; the service reads the same number from mo/newspaper/VERSION.
(window.OrvekDisplayVersions = window.OrvekDisplayVersions || {}).newspaper = "1.0.0";
