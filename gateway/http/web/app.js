// The gateway's page: lists the devices and groups, talks to them from the
// microphone and plays files on them, all through the gateway's JSON API and
// its talk WebSocket. Plain script, no build step.
'use strict';

(() => {
  const POLL_MS = 1000;
  const HOLD_MS = 350;        // a press shorter than this latches the talk on
  const TALK_RATE = 8000;     // what the devices play; the gateway resamples anything else
  const MAX_PENDING = 100;    // pieces kept while the talk socket opens (about 3 s)
  const STORAGE_KEY = 'vexan.token';
  const STATE_ORDER = ['talking', 'playing', 'connecting', 'waiting', 'error', 'unreachable', 'idle'];
  const BUSY_STATES = new Set(['talking', 'playing', 'connecting', 'waiting']);
  const FINAL_JOB_STATES = new Set(['done', 'failed', 'stopped']);
  const VOLUME_SEND_MS = 100;   // between the slider's sends while it moves
  const VOLUME_HOLD_MS = 1500;  // after the hand lets go, before a poll may move the slider

  const $ = (selector, root = document) => root.querySelector(selector);
  const page = {
    token: '',
    refused: false,
    accepted: false,          // the gateway took the token on the last poll
    changing: false,          // "Change" opened the token card: it stays open until a token is given
    pollTimer: 0,
    polling: false,
    reachable: null,
    rows: new Map(),          // key "device:NAME" or "group:NAME" -> Row
    latencies: [],
  };

  // ---- the gateway's API -------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  function authHeaders() {
    return page.token ? { Authorization: `Bearer ${page.token}` } : {};
  }

  // The answer's body as text; a refusal throws with the gateway's reason.
  async function requestText(method, path, body, headers = {}) {
    let response;
    try {
      response = await fetch(path, { method, body, headers: { ...authHeaders(), ...headers }, cache: 'no-store' });
    } catch (_) {
      throw new ApiError(0, 'The gateway cannot be reached');
    }
    const text = await response.text();
    if (response.status === 401) {
      refuseToken();
      throw new ApiError(401, 'The token was refused');
    }
    if (!response.ok) {
      let data = null;
      try {
        data = JSON.parse(text);
      } catch (_) {
        data = null;
      }
      const reason = data && data.error ? data.error : `${response.status} ${response.statusText}`.trim();
      throw new ApiError(response.status, reason);
    }
    return text;
  }

  async function api(method, path, body, headers = {}) {
    const text = await requestText(method, path, body, headers);
    try {
      return text ? JSON.parse(text) : null;
    } catch (_) {
      return null;
    }
  }

  function apiPath(kind, name, action) {
    return `/api/${kind === 'group' ? 'groups' : 'devices'}/${encodeURIComponent(name)}/${action}`;
  }

  // ---- the token ---------------------------------------------------------

  function tokenFromHash() {
    const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
    if (!match) return null;
    try {
      return decodeURIComponent(match[1]);
    } catch (_) {
      return match[1];
    }
  }

  function takeTokenFromHash() {
    const fromHash = tokenFromHash();
    if (fromHash === null) return false;
    // Out of the address bar, so it is not shared by copying the URL or seen over a shoulder.
    history.replaceState(null, '', location.pathname + location.search);
    useToken(fromHash);
    return true;
  }

  function useToken(token) {
    page.token = token.trim();
    $('#token').value = page.token;
    try {
      if (page.token) sessionStorage.setItem(STORAGE_KEY, page.token);
      else sessionStorage.removeItem(STORAGE_KEY);
    } catch (_) {
      // Storage can be off (private modes); the token then lasts as long as the page.
    }
    page.refused = false;
    page.changing = false;
    page.accepted = false;
    $('#serve-hint').hidden = Boolean(page.token);
    showTokenError('');
    setLocked(false);
    pair.forget();
    if ($('#pair').open) pair.show();
    pollNow();
  }

  // Folded to one line once the gateway takes the token, so that the devices fill a phone's screen.
  function setAccepted(accepted) {
    page.accepted = accepted;
    const folded = accepted && !page.changing;
    $('#token-folded').hidden = !folded;
    $('#token-open').hidden = folded;
    $('#access').classList.toggle('is-folded', folded);
  }

  function changeToken() {
    page.changing = true;
    setAccepted(page.accepted);
    $('#token').focus();
  }

  function refuseToken() {
    if (page.refused) return;
    page.refused = true;
    setAccepted(false);
    pair.forget();
    showTokenError(page.token ? 'The token was refused' : 'The gateway needs a token: enter it above');
    for (const row of page.rows.values()) row.endTalk();
    setLocked(true);
    setLink('Locked until a right token is given', 'locked');
    $('#token').focus();
  }

  function showTokenError(text) {
    const box = $('#token-error');
    box.textContent = text;
    box.hidden = !text;
    $('#token').setAttribute('aria-invalid', text ? 'true' : 'false');
  }

  // Nothing but the token form works while the token is refused.
  function setLocked(locked) {
    document.body.classList.toggle('locked', locked);
    $('#rows').inert = locked;
    $('#empty').textContent = locked ? 'Give the right token to see the devices.' : 'Waiting for the gateway…';
    if (locked) {
      $('#rows').replaceChildren();
      page.rows.clear();
      forgetPhone();
      $('#empty').hidden = false;
    }
  }

  function setLink(text, kind) {
    const link = $('#link');
    link.dataset.kind = kind;
    if (link.textContent !== text) link.textContent = text;
  }

  // ---- polling -----------------------------------------------------------

  function pollNow() {
    clearTimeout(page.pollTimer);
    page.pollTimer = 0;
    if (!page.polling) poll();
  }

  async function poll() {
    if (page.refused) return;
    page.polling = true;
    try {
      // The phone side rides on the same poll: it is shown as fresh as the devices.
      const [data, phone] = await Promise.all([api('GET', '/api/devices'), phoneStatus()]);
      page.reachable = true;
      setLink('Connected', 'ok');
      if (!page.accepted && page.token) setAccepted(true);
      render(data || {});
      if (phone) renderPhone(phone);
    } catch (error) {
      if (error.status !== 401) {
        page.reachable = false;
        setLink(error.status === 0 ? 'The gateway cannot be reached; trying again' : `The gateway answered: ${error.message}`,
          'down');
      }
    } finally {
      page.polling = false;
      if (!page.refused) page.pollTimer = setTimeout(poll, POLL_MS);
    }
  }

  function render(data) {
    const devices = Array.isArray(data.devices) ? data.devices : [];
    const groups = Array.isArray(data.groups) ? data.groups : [];
    const byName = new Map(devices.map((d) => [d.name, d]));
    const wanted = [];
    for (const device of devices) wanted.push(['device', device.name, deviceView(device)]);
    for (const group of groups) wanted.push(['group', group.name, groupView(group, byName)]);
    document.body.classList.toggle('has-rows', wanted.length > 0);

    const list = $('#rows');
    const keep = new Set();
    let before = list.firstElementChild;
    for (const [kind, name, view] of wanted) {
      const key = `${kind}:${name}`;
      keep.add(key);
      let row = page.rows.get(key);
      if (!row) {
        row = new Row(kind, name);
        page.rows.set(key, row);
      }
      row.update(view);
      if (row.element !== before) list.insertBefore(row.element, before);
      else before = before.nextElementSibling;
    }
    for (const [key, row] of page.rows) {
      if (keep.has(key)) continue;
      row.endTalk();
      row.element.remove();
      page.rows.delete(key);
    }
    const empty = $('#empty');
    empty.hidden = wanted.length > 0;
    if (!wanted.length) empty.textContent = 'The gateway has no devices configured.';
  }

  // ---- phone paging: SIP accounts and multicast zones ----------------------

  // Both answers, or null when either fails: the section then keeps what it showed, and the
  // devices' poll says whether the gateway is reachable.
  async function phoneStatus() {
    try {
      const [sip, paging] = await Promise.all([api('GET', '/api/sip'), api('GET', '/api/paging')]);
      return { sip: sip || {}, paging: paging || {} };
    } catch (_) {
      return null;
    }
  }

  function targetWords(target) {
    return String(target || '').replace(/^group:/, 'group ');
  }

  function accountItem(account) {
    const registrar = String(account.registrar || '').replace(/^sips?:/, '');
    const state = account.state || 'registering';
    const words = state === 'failed' ? `failed: ${account.reason || 'no reason given'}` : state;
    return { state, name: `${account.user}@${registrar}`, detail: `plays on ${targetWords(account.target)}`, words };
  }

  function zoneItem(zone) {
    const state = zone.state || 'idle';
    return {
      state,
      name: zone.name || zone.address,
      detail: `${zone.address} · plays on ${targetWords(zone.target)}`,
      words: zone.error ? `${state}: ${zone.error}` : state,
    };
  }

  // Rebuilt only when something in it changed, so a screen reader is not told the same lines every second.
  function showPhoneList(list, part, items) {
    part.hidden = items.length === 0;
    const shown = JSON.stringify(items);
    if (list.dataset.shown === shown) return;
    list.dataset.shown = shown;
    list.replaceChildren(...items.map((item) => {
      const li = document.createElement('li');
      li.dataset.state = item.state;
      const name = document.createElement('span');
      name.className = 'phone-name';
      name.textContent = item.name;
      const detail = document.createElement('span');
      detail.className = 'phone-detail';
      detail.textContent = ` · ${item.detail} · `;
      const state = document.createElement('span');
      state.className = 'state';
      state.textContent = item.words;
      li.append(name, detail, state);
      return li;
    }));
  }

  // Shown only on a gateway with a [sip] table or paging zones.
  function renderPhone({ sip, paging }) {
    const accounts = sip.enabled && Array.isArray(sip.accounts) ? sip.accounts : [];
    const zones = Array.isArray(paging.zones) ? paging.zones : [];
    const listen = $('#phone-listen');
    listen.hidden = !sip.enabled;
    listen.textContent = sip.enabled ? `SIP listens on ${sip.listen}` : '';
    showPhoneList($('#accounts'), $('#accounts-part'), accounts.map(accountItem));
    showPhoneList($('#zones'), $('#zones-part'), zones.map(zoneItem));
    $('#phone').hidden = !sip.enabled && zones.length === 0;
  }

  function forgetPhone() {
    $('#phone').hidden = true;
    for (const id of ['#accounts', '#zones']) {
      $(id).replaceChildren();
      delete $(id).dataset.shown;
    }
  }

  // The gateway's reason for a failed connect, login or send, as the row says it: the library's one code for
  // every way a connect fails does not tell a closed port from a wrong password.
  const REASON_WORDS = {
    'cannot-resolve': 'its host name does not resolve',
    refused: 'refused the connection',
    'no-answer': 'did not answer',
    'login-refused': 'refused the login',
    closed: 'closed the connection',
    'stopped-reading': 'stopped taking audio',
  };

  function reasonWords(reason) {
    return Object.prototype.hasOwnProperty.call(REASON_WORDS, reason) ? REASON_WORDS[reason] : reason;
  }

  function errorText(error) {
    if (!error) return '';
    const when = error.time ? new Date(error.time) : null;
    const at = when && !Number.isNaN(when.getTime()) ? ` at ${when.toLocaleTimeString()}` : '';
    const code = error.name ? ` (${error.name}, ${error.code})` : '';
    return `${error.reason ? reasonWords(error.reason) : error.message || 'failed'}${code}${at}`;
  }

  function statsText(queue, seconds, job) {
    const parts = [`queue ${queue || 0}`, `${Number(seconds || 0).toFixed(1)} s sent`];
    if (job) parts.push(`job ${job}`);
    return parts.join(' · ');
  }

  function unreachableText(unreachable) {
    if (!unreachable) return '';
    const when = unreachable.since ? new Date(unreachable.since) : null;
    const since = when && !Number.isNaN(when.getTime()) ? ` since ${when.toLocaleTimeString()}` : '';
    return `Cannot be reached: ${reasonWords(unreachable.reason || 'no-answer')}${since}`;
  }

  // An unreachable device's reason first: it says why the last error happened too.
  function problemText(device) {
    return [unreachableText(device.unreachable), errorText(device.last_error)].filter(Boolean).join('; ');
  }

  function deviceView(device) {
    const state = device.state || 'idle';
    return {
      state,
      members: device.host ? `${device.host}:${device.port}` : '',
      stats: statsText(device.queue, device.seconds_sent, device.job),
      error: problemText(device),
      busy: BUSY_STATES.has(state) || (device.queue || 0) > 0,
      job: device.job || null,
      volume: device.volume,
      muted: Boolean(device.muted),
    };
  }

  // A group shows its busiest member's state and each member's own; what it
  // played is its own job's (the row follows it), not its members' totals,
  // which count whatever else they played.
  function groupView(group, byName) {
    const members = (group.devices || []).map((name) => byName.get(name) || { name, state: 'idle' });
    const states = members.map((m) => m.state || 'idle');
    const state = STATE_ORDER.find((s) => states.includes(s)) || 'idle';
    const mixed = new Set(states).size > 1;
    const errors = members.map((m) => [m.name, problemText(m)]).filter(([, text]) => text)
      .map(([name, text]) => `${name}: ${text}`);
    return {
      state,
      members: members.map((m) => (mixed ? `${m.name} ${m.state}` : m.name)).join(', '),
      error: errors.join('; '),
      busy: members.some((m) => BUSY_STATES.has(m.state || 'idle') || (m.queue || 0) > 0),
      // The newest job sent to the group, as the gateway keeps it: a short
      // one may start and end between two looks at its members.
      lastJob: group.last_job || null,
      volume: group.volume,
      muted: Boolean(group.muted),
    };
  }

  // "job J · playing · 1.2 of 4.0 s": the furthest any member got, as the group plays in step.
  function groupJobText(job) {
    if (!job) return 'nothing played yet';
    const seconds = Math.max(0, ...(job.results || []).map((r) => Number(r.seconds) || 0));
    const duration = typeof job.duration === 'number' ? ` of ${job.duration.toFixed(1)}` : '';
    return `job ${job.job} · ${job.state} · ${seconds.toFixed(1)}${duration} s played`;
  }

  // ---- one row: a device or a group --------------------------------------

  class Row {
    constructor(kind, name) {
      this.kind = kind;
      this.name = name;
      this.talk = null;
      this.pressedAt = 0;
      this.pressStopped = false;
      this.ignoreClick = false;
      const element = $('#row-template').content.firstElementChild.cloneNode(true);
      this.element = element;
      element.dataset.kind = kind;
      element.dataset.name = name;
      $('.title', element).textContent = name;
      $('.kind', element).textContent = kind;
      for (const who of element.querySelectorAll('.who')) who.textContent = name;
      const id = `${kind}-${name}`;
      const input = $('.file-input', element);
      input.id = `file-${id}`;
      $('label.file', element).htmlFor = input.id;
      this.wireTalk($('.talk', element));
      input.addEventListener('change', () => {
        const file = input.files && input.files[0];
        if (file) this.play(file).finally(() => { input.value = ''; });
      });
      $('.stop', element).addEventListener('click', () => this.stop());
      const sayText = $('.say-text', element);
      sayText.id = `say-${id}`;
      sayText.placeholder = 'Text to say';
      $('.say-label', element).htmlFor = sayText.id;
      $('.say-form', element).addEventListener('submit', (event) => {
        event.preventDefault();
        this.speak(sayText);
      });
      this.wireVolume();
      this.busy = false;
      this.job = null;          // a group's own job, as last fetched
      this.following = new Map();  // job -> the label its end is told with (null: not told)
      this.wireDrop();
      if (!micAvailable()) {
        $('.talk', element).disabled = true;
        $('.talk', element).title = 'The microphone needs https or localhost';
      }
    }

    update(view) {
      this.state = view.state;
      const e = this.element;
      e.dataset.state = view.state;
      $('.state', e).textContent = view.state;
      $('.members', e).textContent = view.members ? ` · ${view.members}` : '';
      $('.stats', e).textContent = view.stats;
      const error = $('.error', e);
      error.textContent = view.error;
      error.hidden = !view.error;
      this.busy = view.busy;
      this.updateStop();
      this.showVolume(view.volume, view.muted);
      if (this.kind === 'group') {
        if (view.lastJob && !this.shownEnded(view.lastJob)) this.followJob(view.lastJob, null);
        $('.stats', e).textContent = groupJobText(this.job);
      } else {
        $('.stats', e).textContent = view.stats;
      }
    }

    // The slider sends while it moves (at most every VOLUME_SEND_MS, so that
    // a playing job follows the hand) and once more where it is let go.
    wireVolume() {
      const slider = $('.volume', this.element);
      this.volumeSending = false;
      this.volumeQueued = null;   // a value to send once the one in flight is answered
      this.volumeTouched = 0;     // when the hand last moved it: polls do not move it meanwhile
      this.muted = false;
      slider.addEventListener('input', () => {
        this.volumeTouched = performance.now();
        $('.volume-value', this.element).textContent = slider.value;
        this.sendVolume(Number(slider.value));
      });
      slider.addEventListener('change', () => {
        this.volumeTouched = performance.now();
        this.sendVolume(Number(slider.value));
      });
      $('.mute', this.element).addEventListener('click', () => this.setMuted(!this.muted));
    }

    showVolume(volume, muted) {
      if (typeof volume !== 'number') return;
      const slider = $('.volume', this.element);
      const idle = !this.volumeSending && this.volumeQueued === null &&
        performance.now() - this.volumeTouched > VOLUME_HOLD_MS && document.activeElement !== slider;
      if (idle) {
        slider.value = String(volume);
        $('.volume-value', this.element).textContent = String(volume);
      }
      this.muted = muted;
      $('.mute', this.element).setAttribute('aria-pressed', muted ? 'true' : 'false');
      this.element.classList.toggle('muted', muted);
    }

    async sendVolume(volume) {
      if (page.refused) return;
      if (this.volumeSending) {
        this.volumeQueued = volume;
        return;
      }
      this.volumeSending = true;
      try {
        await api('PUT', apiPath(this.kind, this.name, 'volume'), JSON.stringify({ volume }),
          { 'Content-Type': 'application/json' });
      } catch (error) {
        this.say(`The volume was not set: ${error.message}`, 'error');
      } finally {
        await new Promise((resolve) => setTimeout(resolve, VOLUME_SEND_MS));
        this.volumeSending = false;
        const next = this.volumeQueued;
        this.volumeQueued = null;
        if (next !== null && next !== volume) this.sendVolume(next);
      }
    }

    async setMuted(muted) {
      if (page.refused) return;
      try {
        const answer = await api('PUT', apiPath(this.kind, this.name, 'mute'), JSON.stringify({ mute: muted }),
          { 'Content-Type': 'application/json' });
        if (answer) this.showVolume(answer.volume, Boolean(answer.muted));
        this.say(muted ? 'Muted' : 'Unmuted');
      } catch (error) {
        this.say(`${muted ? 'Mute' : 'Unmute'} failed: ${error.message}`, 'error');
      }
    }

    // Stop is there for something to stop: a job, a queue or a talk.
    updateStop() {
      $('.stop', this.element).disabled = !(this.busy || this.talk);
    }

    // Whether the row shows the job as ended already: nothing more to fetch.
    shownEnded(id) {
      return Boolean(this.job && this.job.job === id && FINAL_JOB_STATES.has(this.job.state));
    }

    // The newest of the group's jobs (ids count up) is the one shown.
    showJob(job) {
      if (this.kind !== 'group') return;
      if (this.job && this.job.job !== job.job && Number(job.job) < Number(this.job.job)) return;
      this.job = job;
      $('.stats', this.element).textContent = groupJobText(job);
    }

    say(text, kind = '') {
      const message = $('.message', this.element);
      message.textContent = text;
      message.dataset.kind = kind;
    }

    // Press and hold, or a short press to latch and another to stop; the
    // space bar (and Enter) while focused does the same as the pointer.
    // A press is timed by its events' own stamps: on a busy phone the
    // handlers may run late, and a quick tap must still latch.
    wireTalk(button) {
      const down = (at) => {
        this.ignoreClick = true;
        this.pressedAt = at;
        this.pressStopped = Boolean(this.talk);
        if (this.talk) this.endTalk();
        else this.startTalk();
      };
      const up = (at) => {
        setTimeout(() => { this.ignoreClick = false; }, 0);
        if (this.pressStopped || !this.talk) return;
        if (at - this.pressedAt >= HOLD_MS) this.endTalk();
        else this.talk.latch();
      };
      let pointer = null;
      button.addEventListener('pointerdown', (event) => {
        if (event.button !== 0 || pointer !== null) return;
        event.preventDefault();
        pointer = event.pointerId;
        button.setPointerCapture(event.pointerId);
        button.focus();
        down(event.timeStamp);
      });
      const pointerEnd = (event) => {
        if (event.pointerId !== pointer) return;
        pointer = null;
        up(event.timeStamp);
      };
      button.addEventListener('pointerup', pointerEnd);
      button.addEventListener('pointercancel', pointerEnd);
      button.addEventListener('contextmenu', (event) => event.preventDefault());
      let key = null;
      button.addEventListener('keydown', (event) => {
        if (event.key !== ' ' && event.key !== 'Enter') return;
        event.preventDefault();
        if (event.repeat || key !== null) return;
        key = event.key;
        down(event.timeStamp);
      });
      button.addEventListener('keyup', (event) => {
        if (event.key !== key) return;
        event.preventDefault();
        key = null;
        up(event.timeStamp);
      });
      button.addEventListener('blur', () => {
        if (key !== null) {
          key = null;
          up(performance.now());
        }
      });
      // Assistive technology may send a bare click: it toggles.
      button.addEventListener('click', () => {
        if (this.ignoreClick) return;
        if (this.talk) this.endTalk();
        else {
          this.startTalk();
          if (this.talk) this.talk.latch();
        }
      });
    }

    startTalk() {
      if (this.talk || page.refused) return;
      if (!micAvailable()) {
        this.say('The microphone needs https or localhost: see the note above.', 'error');
        return;
      }
      this.talk = new TalkSession(this);
      this.setTalking(true);
      this.talk.start();
    }

    endTalk() {
      if (!this.talk) return;
      const talk = this.talk;
      this.talk = null;
      talk.stop();
      this.setTalking(false);
    }

    // Called by the session when it ends on its own (socket closed, microphone refused).
    talkEnded(session) {
      if (this.talk !== session) return;
      this.talk = null;
      this.setTalking(false);
    }

    setTalking(on) {
      this.updateStop();
      const button = $('.talk', this.element);
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
      this.element.classList.toggle('talking-here', on);
      const meter = $('.level', this.element);
      meter.hidden = !on;
      meter.value = 0;
    }

    level(peak) {
      // -60 dBFS .. 0 dBFS onto the meter's 0 .. 1.
      const db = peak > 0 ? 20 * Math.log10(peak) : -60;
      $('.level', this.element).value = Math.max(0, Math.min(1, (db + 60) / 60));
    }

    async play(file) {
      if (page.refused) return;
      this.say(`Sending ${file.name}…`);
      try {
        const job = await api('POST', apiPath(this.kind, this.name, 'play'), file);
        const seconds = job && typeof job.duration === 'number' ? ` (${job.duration.toFixed(1)} s)` : '';
        this.say(`Playing ${file.name}${seconds}: job ${job.job}`);
        this.followJob(job.job, file.name);
        pollNow();
      } catch (error) {
        this.say(`${file.name} was not played: ${error.message}`, 'error');
      }
    }

    async speak(input) {
      const text = input.value.trim();
      if (page.refused || !text) return;
      const label = `"${text.length > 40 ? `${text.slice(0, 40)}…` : text}"`;
      this.say(`Saying ${label}…`);
      try {
        const job = await api('POST', apiPath(this.kind, this.name, 'say'), JSON.stringify({ text }),
          { 'Content-Type': 'application/json' });
        this.say(`Saying ${label}: job ${job.job}`);
        input.value = '';
        this.followJob(job.job, label);
        pollNow();
      } catch (error) {
        this.say(`${label} was not said: ${error.message}`, 'error');
      }
    }

    // Polls the job until it ends; with a label the row says how it ended.
    async followJob(id, label) {
      if (this.following.has(id)) {
        if (label !== null) this.following.set(id, label);
        return;
      }
      this.following.set(id, label);
      try {
        for (let i = 0; i < 3600 && !page.refused; i++) {
          let job;
          try {
            job = await api('GET', `/api/jobs/${encodeURIComponent(id)}`);
          } catch (error) {
            if (error.status === 404) return;
            job = null;
          }
          label = this.following.get(id);
          if (job) this.showJob(job);
          if (job && FINAL_JOB_STATES.has(job.state)) {
            if (label !== null) this.sayJobEnd(job, label);
            return;
          }
          await new Promise((resolve) => setTimeout(resolve, POLL_MS));
        }
      } finally {
        this.following.delete(id);
      }
    }

    sayJobEnd(job, label) {
      const failed = (job.results || []).filter((r) => r.state === 'failed');
      if (job.state === 'done') this.say(`${label}: played`);
      else if (job.state === 'stopped') this.say(`${label}: stopped`);
      else this.say(`${label} failed: ${failed.map((r) => `${r.device}: ${r.message} (${r.name}, ${r.code})`).join('; ')}`, 'error');
    }

    async stop() {
      this.endTalk();
      try {
        const result = await api('DELETE', apiPath(this.kind, this.name, 'play'));
        const cleared = result && result.cleared ? `; ${result.cleared} queued cleared` : '';
        this.say(`Stopped${cleared}`);
        pollNow();
      } catch (error) {
        this.say(`Stop failed: ${error.message}`, 'error');
      }
    }

    wireDrop() {
      const e = this.element;
      let depth = 0;
      const hasFiles = (event) => Array.from(event.dataTransfer ? event.dataTransfer.types : []).includes('Files');
      e.addEventListener('dragenter', (event) => {
        if (!hasFiles(event)) return;
        event.preventDefault();
        depth++;
        e.classList.add('drop');
      });
      e.addEventListener('dragover', (event) => {
        if (!hasFiles(event)) return;
        event.preventDefault();
        event.dataTransfer.dropEffect = 'copy';
      });
      e.addEventListener('dragleave', () => {
        depth = Math.max(0, depth - 1);
        if (depth === 0) e.classList.remove('drop');
      });
      e.addEventListener('drop', (event) => {
        event.preventDefault();
        depth = 0;
        e.classList.remove('drop');
        const file = event.dataTransfer.files && event.dataTransfer.files[0];
        if (file) this.play(file);
      });
    }
  }

  // ---- talking: microphone -> worklet -> WebSocket -----------------------

  function micAvailable() {
    return window.isSecureContext && Boolean(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
  }

  // With a token the socket's URL carries a one-time ticket, never the token:
  // URLs end up in histories and logs.
  async function talkUrl(kind, name) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let query = '';
    if (page.token) {
      const which = kind === 'group' ? 'group' : 'device';
      const data = await api('POST', `/api/talk-ticket?${which}=${encodeURIComponent(name)}`);
      query = `?ticket=${encodeURIComponent(data.ticket)}`;
    }
    return `${scheme}//${location.host}${apiPath(kind, name, 'talk')}${query}`;
  }

  class TalkSession {
    constructor(row) {
      this.row = row;
      this.ended = false;
      this.latched = false;
      this.talking = false;
      this.seq = 0;
      this.sentAt = new Map();
      this.pending = [];
      this.socket = null;
      this.rate = 0;
      this.rateSent = false;
      this.closeWhenFlushed = false;
      this.context = null;
      this.stream = null;
      this.node = null;
    }

    latch() {
      this.latched = true;
      if (!this.ended) this.row.say(`Talking to ${this.row.name}: press again to stop`);
    }

    async start() {
      const row = this.row;
      row.say(`Starting the microphone…`);
      // The context is made inside the press, so the browser lets it run.
      let context;
      try {
        context = new AudioContext({ sampleRate: TALK_RATE, latencyHint: 'interactive' });
      } catch (_) {
        context = new AudioContext({ latencyHint: 'interactive' });
      }
      this.context = context;
      // The gateway logs in to the device while the microphone starts.
      this.openSocket();
      try {
        const [stream] = await Promise.all([
          navigator.mediaDevices.getUserMedia({ audio: micConstraints(), video: false }),
          context.audioWorklet.addModule('pcm-worklet.js'),
        ]);
        this.stream = stream;
        if (this.ended) return this.release();
        let source;
        try {
          source = context.createMediaStreamSource(stream);
        } catch (_) {
          // Some browsers cannot join a microphone to a context of another rate:
          // capture at the native rate and let the gateway resample.
          await context.close();
          this.context = context = new AudioContext({ latencyHint: 'interactive' });
          await context.audioWorklet.addModule('pcm-worklet.js');
          source = context.createMediaStreamSource(stream);
        }
        const node = new AudioWorkletNode(context, 'pcm-pieces', {
          numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
          channelCount: 1, channelCountMode: 'explicit', channelInterpretation: 'speakers',
        });
        this.node = node;
        node.port.onmessage = (event) => this.onPiece(event.data);
        source.connect(node);
        node.connect(context.destination);  // silent; keeps the node pulled
        if (context.state !== 'running') await context.resume();
        if (this.ended) return this.release();
        this.rate = Math.round(context.sampleRate);
        this.flush();
        if (!this.talking) row.say(`Connecting to ${row.name}…`);
      } catch (error) {
        this.fail(micErrorText(error));
      }
    }

    async openSocket() {
      let url;
      try {
        url = await talkUrl(this.row.kind, this.row.name);
      } catch (error) {
        this.fail(`The gateway gave no talk ticket for ${this.row.name}: ${error.message}`);
        return;
      }
      if (this.ended) return;
      const socket = new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      this.opened = false;
      socket.onopen = () => {
        this.opened = true;
        this.flush();
      };
      socket.onmessage = (event) => this.onServerMessage(event.data);
      socket.onclose = (event) => this.onSocketClose(event);
    }

    // Sends what waits once both the socket and the microphone are up: the
    // rate first (when it is not 8000 Hz), then the pieces in order.
    flush() {
      const socket = this.socket;
      if (!socket || socket.readyState !== WebSocket.OPEN) return;
      if (this.rate && !this.rateSent) {
        if (this.rate !== TALK_RATE) socket.send(JSON.stringify({ rate: this.rate }));
        this.rateSent = true;
      }
      if (this.rateSent) {
        for (const piece of this.pending) socket.send(piece);
        this.pending = [];
      }
      if (this.closeWhenFlushed) socket.close(1000, 'done');
    }

    onPiece(data) {
      if (data.flushed) {
        this.closeSocket();
        return;
      }
      if (!data.pcm) return;
      this.row.level(data.peak);
      const open = this.rateSent && this.socket && this.socket.readyState === WebSocket.OPEN;
      if (!open && this.pending.length >= MAX_PENDING) return;  // the gateway is not answering: drop
      this.seq += 1;  // the gateway acknowledges the N-th binary message with seq N
      this.sentAt.set(this.seq, performance.now());
      if (open) this.socket.send(data.pcm);
      else this.pending.push(data.pcm);
    }

    onServerMessage(text) {
      if (typeof text !== 'string') return;
      let message;
      try {
        message = JSON.parse(text);
      } catch (_) {
        return;
      }
      const row = this.row;
      if (message.type === 'talking') {
        this.talking = true;
        const to = Array.isArray(message.devices) && message.devices.length ? message.devices.join(', ') : row.name;
        if (!this.ended) row.say(this.latched ? `Talking to ${to}: press again to stop` : `Talking to ${to}`);
        pollNow();
      } else if (message.type === 'ack') {
        const at = this.sentAt.get(message.seq);
        if (at !== undefined) recordLatency(performance.now() - at);
        for (const seq of this.sentAt.keys()) {
          if (seq > message.seq) break;
          this.sentAt.delete(seq);
        }
      } else if (message.type === 'error') {
        const code = message.name ? ` (${message.name}, ${message.code})` : '';
        row.say(`${message.device || row.name}: ${message.message || 'failed'}${code}`, 'error');
      }
    }

    onSocketClose(event) {
      const row = this.row;
      const ours = this.ended;
      this.socket = null;
      if (!ours) {
        // Before the socket opens the browser hides the gateway's answer; the
        // last state polled says whether someone else is talking there.
        const busy = !this.opened && row.state === 'talking';
        this.fail(busy ? `${row.name} is already talking from another page or client.` : closeText(event, this.opened, row.name));
        if (!this.opened) pollNow();  // finds out whether the token was the reason
      } else if (event.code === 1000 || event.code === 1005) {
        row.say(this.talking ? `Talk to ${row.name} ended` : '');
      }
    }

    fail(text) {
      if (!this.ended) this.row.say(text, 'error');
      this.stop();
      this.row.talkEnded(this);
    }

    // Ends the talk: the worklet hands over what it holds, that goes out, then the socket closes.
    stop() {
      if (this.ended) return;
      this.ended = true;
      if (this.node) {
        this.node.port.postMessage('flush');
        this.flushTimer = setTimeout(() => this.closeSocket(), 300);
      } else {
        this.closeSocket();
      }
    }

    closeSocket() {
      clearTimeout(this.flushTimer);
      this.closeWhenFlushed = true;
      this.flush();
      this.release();
    }

    release() {
      if (this.stream) for (const track of this.stream.getTracks()) track.stop();
      this.stream = null;
      if (this.node) this.node.port.onmessage = null;
      this.node = null;
      if (this.context && this.context.state !== 'closed') this.context.close().catch(() => {});
      this.context = null;
    }
  }

  function micConstraints() {
    if ($('#processing').checked) return true;
    return { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
  }

  function micErrorText(error) {
    const name = error && error.name;
    if (name === 'NotAllowedError' || name === 'SecurityError') return 'The microphone was not allowed: allow it for this page in the browser and try again.';
    if (name === 'NotFoundError' || name === 'OverconstrainedError') return 'No microphone was found.';
    if (name === 'NotReadableError') return 'The microphone is in use by another program or cannot be read.';
    return `The microphone could not be started: ${(error && error.message) || error}`;
  }

  function closeText(event, opened, name) {
    if (!opened) return `The gateway refused to talk to ${name}: it may be talking already, or be unknown.`;
    if (event.code === 1011) return `Talk to ${name} ended: no device could be reached${event.reason ? ` (${event.reason})` : ''}.`;
    if (event.code === 1009) return `Talk to ${name} ended: a piece of audio was too large for the gateway.`;
    return `Talk to ${name} ended by the gateway${event.reason ? `: ${event.reason}` : ''} (code ${event.code}).`;
  }

  function recordLatency(ms) {
    page.latencies.push(ms);
    if (page.latencies.length > 50) page.latencies.shift();
    const sorted = [...page.latencies].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    const out = $('#latency');
    const shown = (v) => (v < 10 ? v.toFixed(1) : String(Math.round(v)));
    out.textContent = `${shown(ms)} ms (median ${shown(median)} ms over the last ${sorted.length} pieces)`;
    out.dataset.lastMs = ms.toFixed(1);
    out.dataset.medianMs = median.toFixed(1);
  }

  // ---- pairing a phone ---------------------------------------------------

  // Names that only this machine reaches: a phone opening them finds itself.
  function loopbackHost(host) {
    const name = host.replace(/^https?:\/\//, '').replace(/:\d+$/, '').replace(/^\[|\]$/g, '').toLowerCase();
    return name === 'localhost' || name === '::1' || /^127\./.test(name);
  }

  // The gateway draws the code (the token never goes in a URL); it shows as
  // a data: image, which the page's content policy allows.
  const pair = {
    async show() {
      const host = $('#pair-host').value.trim() || location.host;
      const note = $('#pair-note');
      note.textContent = loopbackHost(host)
        ? `${host} is this computer's own address: a phone cannot open it. Give the address the phone reaches this computer by (on the same network), with the port.`
        : `The phone opens ${/^https?:\/\//.test(host) ? host : `${location.protocol}//${host}`}/`;
      note.hidden = false;
      const error = $('#pair-error');
      const image = $('#pair-code');
      const query = host === location.host ? '' : `?host=${encodeURIComponent(host)}`;
      try {
        const svg = await requestText('GET', `/api/pair.svg${query}`);
        image.src = `data:image/svg+xml;base64,${btoa(svg)}`;
        image.alt = `QR code that opens this page on a phone, at ${host}, with the token`;
        image.hidden = false;
        error.hidden = true;
      } catch (failure) {
        this.forget();
        error.textContent = `No pairing code: ${failure.message}`;
        error.hidden = false;
      }
    },
    forget() {
      const image = $('#pair-code');
      image.removeAttribute('src');
      image.hidden = true;
    },
    wire() {
      $('#pair-host').value = location.host;
      $('#pair').addEventListener('toggle', () => {
        if ($('#pair').open) this.show();
        else this.forget();
      });
      $('#pair-form').addEventListener('submit', (event) => {
        event.preventDefault();
        this.show();
      });
    },
  };

  // ---- start -------------------------------------------------------------

  function showTlsNote() {
    if (micAvailable()) return;
    $('#tls-host').textContent = location.host;
    $('#tls-note').hidden = false;
  }

  function wireTokenForm() {
    const input = $('#token');
    $('#token-form').addEventListener('submit', (event) => {
      event.preventDefault();
      useToken(input.value);
    });
    const show = $('#token-show');
    show.addEventListener('click', () => {
      const visible = input.type === 'password';
      input.type = visible ? 'text' : 'password';
      show.setAttribute('aria-pressed', visible ? 'true' : 'false');
      show.textContent = visible ? 'Hide' : 'Show';
    });
  }

  function start() {
    showTlsNote();
    wireTokenForm();
    $('#token-change').addEventListener('click', changeToken);
    pair.wire();
    window.addEventListener('hashchange', takeTokenFromHash);
    if (takeTokenFromHash()) return;
    let saved = '';
    try {
      saved = sessionStorage.getItem(STORAGE_KEY) || '';
    } catch (_) {
      saved = '';
    }
    useToken(saved);
  }

  start();
})();
