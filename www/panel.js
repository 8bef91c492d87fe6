// Control panel: reads the agent's settings answer, shows its labels and
// values, and stores the four settings with a form-encoded POST.
'use strict';

(function () {
  var configUrl = '/api/v1/config';
  var versionUrl = '/api/v1/version';
  var form = document.getElementById('settings');
  var saveButton = form.querySelector('button[type="submit"]');
  var statusLine = document.getElementById('status');
  var labels = {};

  function getJson(url, options) {
    return fetch(url, options).then(function (response) {
      if (!response.ok)
        throw new Error(url + ': ' + response.status);
      return response.json();
    });
  }

  function applyLabels(strings) {
    labels = strings || {};
    document.querySelectorAll('[data-label]').forEach(function (element) {
      var text = labels[element.getAttribute('data-label')];
      if (typeof text === 'string')
        element.textContent = text;
    });
    if (labels.velmarionHelperControlPanel)
      document.title = labels.velmarionHelperControlPanel;
  }

  function showSettings(answer) {
    var config = answer.config;
    form.elements.includeBetaBuilds.checked = config.includeBetaBuilds === true;
    form.elements.updateUrlOverride.value = config.updateUrlOverride;
    form.elements.updateInterval.value = config.updateInterval;
    form.elements.logLevel.value = config.logLevel;
    document.getElementById('logLocation').textContent = config.logLocation;
    applyLabels(answer.strings);
  }

  function showStatus(key, fallback, failed) {
    statusLine.textContent = labels[key] || fallback;
    statusLine.className = failed ? 'failed' : 'done';
  }

  function save(event) {
    event.preventDefault();
    var body = new URLSearchParams();
    body.set('includeBetaBuilds', form.elements.includeBetaBuilds.checked ? 'true' : 'false');
    body.set('updateUrlOverride', form.elements.updateUrlOverride.value.trim());
    body.set('updateInterval', form.elements.updateInterval.value);
    body.set('logLevel', form.elements.logLevel.value);
    saveButton.disabled = true;
    statusLine.textContent = '';
    getJson(configUrl, { method: 'POST', body: body })
      .then(function (answer) {
        showSettings(answer);
        showStatus('saveSuccess', 'Helper settings updated.', false);
      })
      .catch(function () {
        showStatus('saveError', 'Error updating Helper settings!', true);
      })
      .then(function () {
        saveButton.disabled = false;
      });
  }

  form.addEventListener('submit', save);

  getJson(versionUrl).then(function (answer) {
    document.getElementById('version').textContent =
      answer.version.version + ' (' + answer.version.build + ')';
  }).catch(function () {});

  getJson(configUrl).then(function (answer) {
    showSettings(answer);
    saveButton.disabled = false;
  }).catch(function (error) {
    statusLine.textContent = error.message;
    statusLine.className = 'failed';
  });
})();
