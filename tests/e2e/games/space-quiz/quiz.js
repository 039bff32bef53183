// Space Quiz: questions come from questions.json, sounds from the sounds folder.
const correctSound = new Audio('sounds/correct.wav');
let questions = [];
let current = 0;
let score = 0;
let best = Number(localStorage.getItem('spaceQuizBest') || 0);

function showBest() {
  document.getElementById('best').textContent = 'Best: ' + best;
}

function showQuestion() {
  const q = questions[current];
  document.getElementById('question').textContent = q.question;
  const box = document.getElementById('answers');
  box.innerHTML = '';
  q.answers.forEach((text, i) => {
    const b = document.createElement('button');
    b.textContent = text;
    b.onclick = () => answer(i, b);
    box.appendChild(b);
  });
}

function answer(i, button) {
  const q = questions[current];
  if (i === q.correct) {
    score++;
    button.className = 'right';
    correctSound.currentTime = 0;
    correctSound.play();
  } else {
    button.className = 'wrong';
    new Audio('sounds/wrong.mp3').play();
  }
  document.getElementById('score').textContent = 'Score: ' + score;
  if (score > best) {
    best = score;
    localStorage.setItem('spaceQuizBest', String(best));
    showBest();
  }
  current++;
  setTimeout(() => {
    if (current < questions.length) showQuestion();
    else document.getElementById('question').textContent = 'Finished! You got ' + score;
  }, 600);
}

document.getElementById('helpBtn').onclick = () => {
  // load it again so it shows the newest record
  document.getElementById('helpFrame').src = 'help.html';
  document.getElementById('help').hidden = false;
};

fetch('questions.json')
  .then((r) => r.json())
  .then((data) => {
    questions = data.questions;
    showBest();
    showQuestion();
  })
  .catch(() => {
    document.getElementById('question').textContent = 'Could not load the questions';
  });
