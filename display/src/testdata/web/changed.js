(async function () {
  await report('changed-page-loaded');
  // Give a blocked inline script every chance to show up before leaving.
  setTimeout(function () { window.location.replace('http://127.0.0.1:4700/display/index.html'); }, 300);
})();
