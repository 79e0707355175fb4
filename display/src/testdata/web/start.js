(async function () {
  await report('stored-external-ran');
  var bg = getComputedStyle(document.body).backgroundColor;
  await report('stored-style', bg);
  window.location.replace('orvek://app/changed.html');
})();
