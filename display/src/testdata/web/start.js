(async function () {
  // Leaving the page cancels a report still under way: the inline script's first.
  await window.inlineReported;
  await report('stored-external-ran');
  var bg = getComputedStyle(document.body).backgroundColor;
  await report('stored-style', bg);
  window.location.replace('orvek://app/changed.html');
})();
