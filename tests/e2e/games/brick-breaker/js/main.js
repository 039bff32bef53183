// Brick Breaker: the levels are in levels/levels.json, the sounds in audio/, the font in fonts/.
const canvas = document.getElementById('game');
const ctx = canvas.getContext('2d');
const state = { level: null, bricks: [], ball: { x: 240, y: 280, dx: 0, dy: 0 }, paddle: 200,
  hits: 0, running: false, fontReady: false };

function loadLevels(done) {
  const xhr = new XMLHttpRequest();
  xhr.open('GET', 'levels/levels.json');
  xhr.onload = () => done(JSON.parse(xhr.responseText));
  xhr.onerror = () => done(null);
  xhr.send();
}

function buildLevel(level) {
  state.level = level;
  state.bricks = [];
  level.rows.forEach((row, r) => {
    for (let c = 0; c < row.length; c++)
      if (row[c] === '#') state.bricks.push({ x: 10 + c * 58, y: 40 + r * 22, alive: true });
  });
}

function playHit() {
  const s = document.getElementById('hitSound').cloneNode(true);
  s.play();
}

function draw() {
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#0ff';
  ctx.font = state.fontReady ? '16px Arcade' : '16px monospace';
  ctx.fillText(state.level ? 'LEVEL 1: ' + state.level.name : 'LOADING', 10, 22);
  ctx.fillText('HITS ' + state.hits, 380, 22);
  state.bricks.forEach((b) => {
    if (!b.alive) return;
    ctx.fillStyle = '#f80';
    ctx.fillRect(b.x, b.y, 52, 16);
  });
  ctx.fillStyle = '#fff';
  ctx.fillRect(state.paddle, 300, 80, 10);
  ctx.beginPath();
  ctx.arc(state.ball.x, state.ball.y, 6, 0, Math.PI * 2);
  ctx.fill();
}

function step() {
  const b = state.ball;
  b.x += b.dx;
  b.y += b.dy;
  if (b.x < 6 || b.x > canvas.width - 6) b.dx = -b.dx;
  if (b.y < 6) b.dy = -b.dy;
  if (b.y > 294 && b.x > state.paddle && b.x < state.paddle + 80) b.dy = -Math.abs(b.dy);
  if (b.y > canvas.height) { b.x = 240; b.y = 280; b.dy = -4; }
  state.bricks.forEach((br) => {
    if (br.alive && b.x > br.x && b.x < br.x + 52 && b.y > br.y && b.y < br.y + 16) {
      br.alive = false;
      b.dy = -b.dy;
      state.hits++;
      playHit();
    }
  });
  // the paddle follows the ball a little, so the demo keeps going
  state.paddle += Math.sign(b.x - 40 - state.paddle) * 3;
  draw();
  if (state.running) requestAnimationFrame(step);
}

document.getElementById('start').onclick = () => {
  if (state.running) return;
  state.running = true;
  state.ball.dx = 1;
  state.ball.dy = -4;
  document.getElementById('music').play();
  requestAnimationFrame(step);
};

new FontFace('Arcade', 'url(fonts/arcade.ttf)').load().then((face) => {
  document.fonts.add(face);
  state.fontReady = true;
  draw();
});

loadLevels((levels) => {
  if (levels) buildLevel(levels[0]);
  draw();
});
