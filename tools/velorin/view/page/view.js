'use strict';
// The live view: one server-sent event per reading turns the board, fills the
// numbers and extends the plots. Memory stays fixed: the plots keep the last
// HISTORY_SECONDS in preallocated rings.

const HISTORY_SECONDS = 10;
const CAPACITY = 4096;  // samples per ring: 10 s at up to 400 updates per second
const COLORS = ['#d43f3a', '#2e9b4f', '#2f6fd6'];
const SENSORS = [
  ['sys', 'keep moving it gently until it settles'],
  ['gyro', 'leave it still for a few seconds'],
  ['accel', 'hold it still in six positions, a few seconds each'],
  ['mag', 'move it slowly through a figure-eight'],
];

// State a test (or a curious user, from the console) can read.
const view = window.velorinView = {
  last: null,      // the newest record
  shown: null,     // the record the page shows (the newest at the last frame)
  updates: 0,      // records received
  matrix: null,    // the board's CSS matrix3d, 16 numbers, column-major
  plots: {},       // per plot: samples held and the newest time
};

class Ring {
  constructor(channels) {
    this.t = new Float64Array(CAPACITY);
    this.v = Array.from({ length: channels }, () => new Float64Array(CAPACITY));
    this.head = 0;
    this.count = 0;
  }
  push(t, values) {
    this.t[this.head] = t;
    for (let c = 0; c < this.v.length; c++) this.v[c][this.head] = values[c];
    this.head = (this.head + 1) % CAPACITY;
    if (this.count < CAPACITY) this.count++;
  }
  // Index of the i-th oldest sample held.
  at(i) { return (this.head - this.count + i + CAPACITY) % CAPACITY; }
  newest() { return this.count ? this.t[this.at(this.count - 1)] : 0; }
}

class Plot {
  constructor(name, channels, labels) {
    this.name = name;
    this.canvas = document.getElementById('plot-' + name);
    this.ring = new Ring(channels);
    this.labels = labels;
    this.dirty = false;
    view.plots[name] = { count: 0, newest: 0 };
  }
  push(t, values) {
    if (values.some((v) => v === null || !Number.isFinite(v))) return;
    this.ring.push(t, values);
    this.dirty = true;
    const info = view.plots[this.name];
    info.newest = t;
    info.count = this.visible();
  }
  visible() {
    const r = this.ring, from = r.newest() - HISTORY_SECONDS;
    let n = 0;
    for (let i = r.count - 1; i >= 0 && r.t[r.at(i)] >= from; i--) n++;
    return n;
  }
  draw() {
    if (!this.dirty) return;
    this.dirty = false;
    const c = this.canvas, ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * ratio)), h = Math.max(1, Math.round(c.clientHeight * ratio));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext('2d');
    g.clearRect(0, 0, w, h);
    const r = this.ring;
    if (!r.count) return;
    const t1 = r.newest(), t0 = t1 - HISTORY_SECONDS;
    let first = r.count;
    let lo = Infinity, hi = -Infinity;
    for (let i = r.count - 1; i >= 0; i--) {
      const k = r.at(i);
      if (r.t[k] < t0) break;
      first = i;
      for (const ch of r.v) { lo = Math.min(lo, ch[k]); hi = Math.max(hi, ch[k]); }
    }
    if (hi - lo < 1e-6) { lo -= 1; hi += 1; }
    const pad = (hi - lo) * 0.1;
    lo -= pad; hi += pad;
    const left = 48 * ratio, right = w - 4 * ratio, top = 4 * ratio, bottom = h - 16 * ratio;
    const x = (t) => left + (t - t0) / HISTORY_SECONDS * (right - left);
    const y = (v) => bottom - (v - lo) / (hi - lo) * (bottom - top);
    g.font = `${11 * ratio}px sans-serif`;
    g.fillStyle = '#68737d';
    g.strokeStyle = '#e3e6e9';
    g.lineWidth = ratio;
    for (const v of [lo + pad, (lo + hi) / 2, hi - pad]) {
      g.beginPath(); g.moveTo(left, y(v)); g.lineTo(right, y(v)); g.stroke();
      g.fillText(v.toFixed(Math.abs(hi - lo) < 10 ? 2 : 0), 2 * ratio, y(v) + 4 * ratio);
    }
    g.fillText('−10 s', left, h - 3 * ratio);
    g.fillText('now', right - 24 * ratio, h - 3 * ratio);
    r.v.forEach((ch, c) => {
      g.strokeStyle = COLORS[c];
      g.beginPath();
      for (let i = first; i < r.count; i++) {
        const k = r.at(i);
        if (i === first) g.moveTo(x(r.t[k]), y(ch[k])); else g.lineTo(x(r.t[k]), y(ch[k]));
      }
      g.stroke();
      if (this.labels.length > 1) {
        g.fillStyle = COLORS[c];
        g.fillText(this.labels[c], right - (this.labels.length - c) * 16 * ratio, top + 10 * ratio);
      }
    });
  }
}

const plots = {
  accel: new Plot('accel', 3, ['x', 'y', 'z']),
  gyro: new Plot('gyro', 3, ['x', 'y', 'z']),
  mag: new Plot('mag', 3, ['x', 'y', 'z']),
  temp: new Plot('temp', 1, ['']),
};

// The board's rotation from the quaternion (sensor to earth frame, z up),
// seen in CSS space, where x points right, y down and z out of the screen:
// earth x -> CSS x, earth y -> CSS -z (away from the viewer), earth z -> CSS -y.
function boardMatrix(q) {
  let [w, x, y, z] = q;
  const n = Math.hypot(w, x, y, z) || 1;
  w /= n; x /= n; y /= n; z /= n;
  const R = [
    [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
    [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
    [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
  ];
  const C = [[1, 0, 0], [0, 0, -1], [0, -1, 0]];  // its own inverse
  const mul = (A, B) => A.map((row) => [0, 1, 2].map((j) => row[0] * B[0][j] + row[1] * B[1][j] + row[2] * B[2][j]));
  const M = mul(mul(C, R), C);
  return [M[0][0], M[1][0], M[2][0], 0, M[0][1], M[1][1], M[2][1], 0, M[0][2], M[1][2], M[2][2], 0, 0, 0, 0, 1];
}

const $ = (id) => document.getElementById(id);
const board = $('board');

function buildCalibration() {
  const box = $('calibration');
  for (const [name] of SENSORS) {
    const row = document.createElement('div');
    row.className = 'calibration-row';
    row.innerHTML = `<span>${name}</span><span class="bar"><i></i><i></i><i></i></span><span class="level" id="level-${name}">–</span>`;
    const hint = document.createElement('div');
    hint.className = 'hint';
    hint.id = 'hint-' + name;
    box.append(row, hint);
  }
}

function showCalibration(c) {
  for (const [name, text] of SENSORS) {
    const level = c ? c[name] : null;
    const label = $('level-' + name);
    label.textContent = level === null ? '?' : `${level}/3`;
    label.previousElementSibling.querySelectorAll('i').forEach((seg, i) => seg.classList.toggle('on', level !== null && i < level));
    const hint = $('hint-' + name);
    hint.textContent = level === 3 ? 'calibrated' : text;
    hint.classList.toggle('done', level === 3);
  }
}

const fixed = (v, d) => (v === null || v === undefined ? '–' : Number(v).toFixed(d));

let pending = null;
function apply(rec) {
  view.last = rec;
  view.updates++;
  plots.accel.push(rec.t, rec.accel);
  plots.gyro.push(rec.t, rec.gyro);
  plots.mag.push(rec.t, rec.mag);
  plots.temp.push(rec.t, [rec.temp]);
  rates.push(performance.now());
  pending = rec;
}

// The DOM follows at the display's rate, whatever the stream's.
const rates = [];
function frame() {
  if (pending) {
    const rec = pending;
    pending = null;
    view.shown = rec;
    view.matrix = boardMatrix(rec.quat);
    board.style.transform = `matrix3d(${view.matrix.map((v) => v.toFixed(6)).join(',')})`;
    $('heading').textContent = fixed(rec.euler.heading, 1) + '°';
    $('roll').textContent = fixed(rec.euler.roll, 1) + '°';
    $('pitch').textContent = fixed(rec.euler.pitch, 1) + '°';
    $('quaternion').textContent = rec.quat.map((v) => fixed(v, 3)).join('  ');
    $('temperature').textContent = rec.temp + ' °C';
    for (const k of ['write_failures', 'read_failures', 'reconnect_attempts']) $(k).textContent = rec.diagnostics[k];
    showCalibration(rec.calibration);
    const now = performance.now();
    while (rates.length && rates[0] < now - 2000) rates.shift();
    $('rate').textContent = (rates.length / 2).toFixed(0);
  }
  for (const p of Object.values(plots)) p.draw();
  requestAnimationFrame(frame);
}

function connect() {
  const status = $('status');
  const events = new EventSource('/events');
  events.onopen = () => { status.textContent = 'live'; status.classList.add('live'); };
  events.onmessage = (e) => apply(JSON.parse(e.data));
  events.onerror = () => { status.textContent = 'reconnecting'; status.classList.remove('live'); };
}

async function setUp() {
  buildCalibration();
  try {
    const config = await (await fetch('/config')).json();
    $('description').textContent = config.description;
    if (config.save) {
      $('save').hidden = false;
      $('save-button').addEventListener('click', async () => {
        const msg = $('save-message');
        msg.textContent = 'saving…';
        try {
          const res = await fetch('/save', { method: 'POST', headers: { 'X-Velorin-Action': 'save' } });
          msg.textContent = (await res.json()).message;
        } catch (err) {
          msg.textContent = 'the save failed: ' + err;
        }
      });
    }
  } catch (err) {
    $('description').textContent = 'no configuration: ' + err;
  }
  connect();
  requestAnimationFrame(frame);
}

setUp();
