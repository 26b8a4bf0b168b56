// The stand-in editor page: it speaks the desktop program's contract through window.__KAVRA__
// and shows what it receives. It also offers end-to-end tests a small surface, window.__test:
//
//   __test.invoke(cmd, args, options) -> id     runs a command; __test.results[id] holds
//                                               {cmd, state: 'pending'|'resolved'|'rejected',
//                                                value, error, bytes (raw answers as numbers)}
//   __test.listen(event)                        records every delivery in __test.events
//   __test.events                               [{event, payload}, ...]
//   __test.setFlushMode(mode)                   how __kavraFlush answers: 'proceed', 'decline'
//                                               (flush_complete with proceed true/false),
//                                               'hold' (flush_hold; the test completes later),
//                                               'ask' (flush_hold, then a question in the page),
//                                               'silent' (no answer),
//                                               'save' (write_text_file of savePath first,
//                                               then flush_complete with proceed true)
//   __test.savePath                             where 'save' writes "saved by flush <id>"
//   __test.flushes                              ids that __kavraFlush was called with
//   __test.completeFlush(id, proceed)           flush_complete for a held id
//   __test.swallowKeys(['ctrl+z', ...])         key presses the page handles itself
//   __test.keys                                 key presses the page saw ('ctrl+shift+h', ...)
//   __test.drops                                names of files dropped on the page
//   __test.report(tag, value)                   sends {tag, value} to the command
//                                               "e2e_report", which only a test harness serves
//
// The page never reads anything from outside the program: a test drives it by evaluating
// scripts in it (the test harness owns the application) and reads it through report().
(function () {
  'use strict';
  const bridge = window.__KAVRA__;
  const logList = document.getElementById('log');

  function show(text) {
    const item = document.createElement('li');
    item.textContent = text;
    logList.prepend(item);
    while (logList.children.length > 50) logList.lastChild.remove();
  }

  function describe(value) {
    if (value instanceof ArrayBuffer) return value.byteLength + ' bytes';
    try { return JSON.stringify(value); } catch (err) { return String(value); }
  }

  const test = {
    results: {},
    events: [],
    flushes: [],
    keys: [],
    drops: [],
    dropEvents: [],
    flushMode: 'proceed',
    swallowed: new Set(),
    nextId: 1,
  };

  test.invoke = function (cmd, args, options) {
    const id = test.nextId++;
    const record = { cmd, state: 'pending' };
    test.results[id] = record;
    bridge.invoke(cmd, args, options).then((value) => {
      record.state = 'resolved';
      if (value instanceof ArrayBuffer) record.bytes = Array.from(new Uint8Array(value));
      else record.value = value;
      show(cmd + ' → ' + describe(value));
    }, (error) => {
      record.state = 'rejected';
      record.error = error instanceof Error ? String(error) : error;
      show(cmd + ' ✗ ' + describe(record.error));
    });
    return id;
  };

  test.listen = function (event) {
    return bridge.listen(event, (e) => {
      test.events.push({ event: e.event, payload: e.payload });
      show('event ' + e.event + ' ' + describe(e.payload));
    });
  };

  test.report = function (tag, value) {
    return bridge.invoke('e2e_report', { tag, value: value === undefined ? null : value });
  };

  test.setFlushMode = function (mode) {
    test.flushMode = mode;
    document.getElementById('flush-mode').value = mode;
  };

  test.completeFlush = function (id, proceed) {
    document.getElementById('flush-question').hidden = true;
    return bridge.invoke('flush_complete', { id, proceed });
  };

  test.swallowKeys = function (keys) {
    test.swallowed = new Set(keys);
  };

  function askInPage(id) {
    const question = document.getElementById('flush-question');
    question.hidden = false;
    document.getElementById('flush-yes').onclick = () => test.completeFlush(id, true);
    document.getElementById('flush-no').onclick = () => test.completeFlush(id, false);
  }

  // The shell asks before a close or an exit; the mode says how this page answers.
  window.__kavraFlush = function (payload) {
    const id = typeof payload === 'object' && payload !== null ? payload.id : payload;
    test.flushes.push(id);
    show('flush ' + id + ' (' + test.flushMode + ')');
    switch (test.flushMode) {
      case 'proceed': return bridge.invoke('flush_complete', { id, proceed: true });
      case 'decline': return bridge.invoke('flush_complete', { id, proceed: false });
      case 'hold': return bridge.invoke('flush_hold', { id });
      case 'ask': return bridge.invoke('flush_hold', { id }).then(() => askInPage(id));
      case 'save':
        return bridge.invoke('flush_hold', { id })
          .then(() => bridge.invoke('write_text_file', { path: test.savePath, contents: 'saved by flush ' + id }))
          .then(() => bridge.invoke('flush_complete', { id, proceed: true }));
      default: return null;
    }
  };

  function keyName(e) {
    const parts = [];
    if (e.ctrlKey) parts.push('ctrl');
    if (e.altKey) parts.push('alt');
    if (e.shiftKey) parts.push('shift');
    parts.push(e.key.toLowerCase());
    return parts.join('+');
  }

  document.addEventListener('keydown', (e) => {
    if (['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) return;
    const name = keyName(e);
    test.keys.push(name);
    if (test.swallowed.has(name)) e.preventDefault();
  });

  const dropZone = document.getElementById('drop-zone');
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    const files = Array.from(e.dataTransfer.files);
    test.dropEvents.push({ types: Array.from(e.dataTransfer.types), files: files.map((f) => f.name) });
    for (const file of files) test.drops.push(file.name);
    dropZone.textContent = 'dropped: ' + test.drops.join(', ');
    show('drop ' + test.drops.join(', '));
  });

  document.getElementById('flush-mode').addEventListener('change', (e) => { test.flushMode = e.target.value; });
  document.getElementById('dirty').addEventListener('change', (e) => {
    test.invoke('set_dirty', { dirty: e.target.checked });
  });
  document.getElementById('pick-open').addEventListener('click', () => test.invoke('show_open_dialog', { filters: [] }));
  document.getElementById('pick-save').addEventListener('click', () =>
    test.invoke('show_save_dialog', { defaultName: 'scene.kvr', filters: [] }));
  // A person's update: a manual check, then the installation of what it found.
  document.getElementById('update-install').addEventListener('click', () => {
    const state = document.getElementById('update-state');
    state.textContent = 'checking';
    bridge.invoke('update_check', { manual: true }).then((found) => {
      state.textContent = found.status;
      if (found.status !== 'available') return null;
      state.textContent = 'installing ' + found.version;
      return bridge.invoke('update_install');
    }).catch((err) => { state.textContent = 'failed: ' + describe(err); });
  });

  window.__test = test;
  if (!bridge) {
    show('no bridge: this page was not opened by the desktop program');
    return;
  }
  bridge.invoke('get_app_version').then((v) => {
    document.getElementById('version').textContent = v;
  }, (err) => {
    document.getElementById('version').textContent = 'unavailable (' + describe(err) + ')';
  });
  test.listen('menu://action');
  test.listen('account://state');
  test.listen('update://progress');
})();
