// Reports a fact to the test's fake service.
window.report = function (what, body) {
  return fetch('http://127.0.0.1:4700/report?' + what, { method: 'POST', body: body || '' }).catch(function () {});
};
