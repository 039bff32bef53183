import type { Locale } from "../../i18n";
import {
  PALETTE,
  BURST_EMOJI,
  escapeHtml,
  fontStack,
  pickTexts,
  statBox,
  templatePage,
  type GameTexts,
} from "../kit";
import { CHARACTERS, LEVELS, SCENES } from "./content";

type Key =
  | "title"
  | "sub"
  | "level"
  | "stars"
  | "learn"
  | "read"
  | "quiz"
  | "tapReveal"
  | "tapChar"
  | "pickChar"
  | "got"
  | "cont"
  | "nextLevel"
  | "correct"
  | "wrong"
  | "was"
  | "levelClear"
  | "win"
  | "again"
  | "speak";

export const READING_TEXTS: GameTexts<Key> = {
  "zh-CN": {
    title: "小羊识字",
    sub: "跟小羊一起上山，一级一级学认字！",
    level: "级",
    stars: "星星",
    learn: "认字",
    read: "读故事",
    quiz: "小测",
    tapReveal: "点一点，看拼音",
    tapChar: "点字看拼音",
    pickChar: "选出正确的字",
    got: "我会了",
    cont: "继续",
    nextLevel: "下一级",
    correct: "答对啦！",
    wrong: "答错了",
    was: "正确答案是",
    levelClear: "这一级过关啦！",
    win: "通关！小羊到山顶啦 🎉",
    again: "再玩一次",
    speak: "读一读",
  },
  "zh-TW": {
    title: "小羊識字",
    sub: "跟小羊一起爬上山，一級一級學認字！",
    level: "級",
    stars: "星星",
    learn: "認字",
    read: "讀故事",
    quiz: "小測驗",
    tapReveal: "點一點，看拼音",
    tapChar: "點字看拼音",
    pickChar: "選出正確的字",
    got: "我會了",
    cont: "繼續",
    nextLevel: "下一級",
    correct: "答對了！",
    wrong: "答錯了",
    was: "正確答案是",
    levelClear: "這一級過關囉！",
    win: "過關！小羊爬到山頂了 🎉",
    again: "再玩一次",
    speak: "念一念",
  },
  en: {
    title: "Chinese Reading",
    sub: "Climb the mountain with the lamb — learn to read, level by level!",
    level: "Level",
    stars: "Stars",
    learn: "Learn",
    read: "Read the story",
    quiz: "Quiz",
    tapReveal: "Tap a card to see pinyin",
    tapChar: "Tap a character for pinyin",
    pickChar: "Pick the right character",
    got: "Got it",
    cont: "Continue",
    nextLevel: "Next Level",
    correct: "Correct!",
    wrong: "Not quite",
    was: "The answer is",
    levelClear: "Level cleared!",
    win: "You win! The lamb reached the top 🎉",
    again: "Play again",
    speak: "Say it",
  },
  ja: {
    title: "中国語よみチャレンジ",
    sub: "ヒツジといっしょに山をのぼって、レベルごとに漢字を覚えよう！",
    level: "レベル",
    stars: "星",
    learn: "覚える",
    read: "お話を読む",
    quiz: "クイズ",
    tapReveal: "カードをクリックしてピンインを見よう",
    tapChar: "字をクリックするとピンインが出るよ",
    pickChar: "正しい字をえらんでね",
    got: "覚えた！",
    cont: "次へ",
    nextLevel: "次のレベル",
    correct: "正解！",
    wrong: "おしい！",
    was: "答えは",
    levelClear: "レベルクリア！",
    win: "クリア！ヒツジが山のてっぺんに着いたよ 🎉",
    again: "もう一回遊ぶ",
    speak: "読んでみる",
  },
  ko: {
    title: "중국어 글자 읽기",
    sub: "아기 양이랑 산에 오르면서 한 단계씩 한자를 배워 봐!",
    level: "레벨",
    stars: "별",
    learn: "익히기",
    read: "이야기 읽기",
    quiz: "퀴즈",
    tapReveal: "카드를 눌러서 병음을 봐",
    tapChar: "글자를 누르면 병음이 나와",
    pickChar: "맞는 글자를 골라 봐",
    got: "다 익혔어",
    cont: "계속",
    nextLevel: "다음 레벨",
    correct: "정답!",
    wrong: "아쉬워!",
    was: "정답은",
    levelClear: "이 레벨 통과!",
    win: "성공! 아기 양이 산꼭대기에 올랐어 🎉",
    again: "한 번 더",
    speak: "읽어 줘",
  },
};

const STYLE = `
.stat b{font-size:20px}
.mountain{position:relative;height:96px;margin:0 0 12px;border-radius:12px;overflow:hidden;background:#FFF7EB}
.mountain svg{position:absolute;inset:0;width:100%;height:100%}
.peak{position:absolute;right:6px;top:2px;font-size:20px}
#lamb{position:absolute;font-size:26px;line-height:1;transform:translateX(-50%);left:6%;bottom:2px;transition:left .5s,bottom .5s}
#phase-label{font-size:14px;font-weight:bold;color:${PALETTE.accent};letter-spacing:1px}
#hint{font-size:13px;opacity:.7;margin:2px 0 10px}
.tiles{display:grid;grid-template-columns:repeat(3,1fr);gap:10px;margin:0 0 12px}
.tile{position:relative;display:flex;align-items:center;justify-content:center;width:100%;min-height:112px;border:0;font-family:inherit;color:inherit;background:${PALETTE.tint};border-radius:16px;padding:0;cursor:pointer;user-select:none}
.tile .char{font-size:46px;font-weight:800;line-height:1.1}
.tile .py,.tile .emoji{position:absolute;left:0;right:0}
.tile .py{top:6px;font-size:15px;font-weight:bold;color:${PALETTE.accentHover};min-height:20px}
.tile .emoji{bottom:4px;font-size:20px;min-height:26px;font-family:"Noto Color Emoji",sans-serif}
.scene svg{width:100%;max-width:360px;border-radius:14px;display:block;margin:0 auto 10px}
.line{display:flex;justify-content:center;gap:4px;margin:4px 0}
.sc{display:flex;flex-direction:column;align-items:center;cursor:pointer;min-width:40px;border:0;padding:0;background:none;font-family:inherit;color:inherit;border-radius:8px}
.sc .py{font-size:13px;color:${PALETTE.accentHover};min-height:17px}
.sc .char{font-size:38px;font-weight:800;line-height:1.1}
#prompt{margin:6px 0 12px;min-height:44px}
#prompt .py{font-size:20px;font-weight:bold;color:${PALETTE.accentHover};letter-spacing:2px}
#prompt .emoji{font-size:34px;font-family:"Noto Color Emoji",sans-serif}
.opts{display:grid;grid-template-columns:1fr 1fr;gap:10px}
.opt{font-size:40px;font-weight:800;background:${PALETTE.tint};color:#5C4B3B;border:0;border-radius:16px;padding:8px 0;cursor:pointer;font-family:inherit}
.opt.right{background:${PALETTE.right};color:#fff}
.opt.wrong{background:${PALETTE.wrong};color:#fff}
@keyframes shake{0%,100%{transform:translateX(0)}25%{transform:translateX(-7px)}75%{transform:translateX(7px)}}
.shake{animation:shake .4s}
#msg{font-size:17px;font-weight:bold;color:${PALETTE.accent};min-height:26px;margin:10px 0}
.row{display:flex;gap:10px;justify-content:center}
.big{font-size:52px}
#end-msg{font-size:20px;font-weight:bold;margin:6px 0 16px}`;

const MOUNTAIN = `<svg viewBox="0 0 300 96" preserveAspectRatio="none" aria-hidden="true"><polygon points="0,96 60,60 110,74 175,30 230,58 300,20 300,96" fill="#FFE0CF"/><polygon points="150,24 175,60 125,60" fill="#FFF4EC"/></svg>`;

const SCRIPT = `var KEY="pebblix-reading-v1";
var level=0,phase=0,stars=0,unlocked=0,questions=[],qi=0,step=0,nextAction=null,speakText="";
function say(text){
  try{if(!window.speechSynthesis||typeof window.SpeechSynthesisUtterance!=="function")return}catch(e){return}
  try{window.speechSynthesis.cancel()}catch(e){}
  try{var u=new window.SpeechSynthesisUtterance(text);u.lang="zh-CN";u.rate=0.8;window.speechSynthesis.speak(u)}catch(e){}
}
// A stored record is only trusted as far as its numbers go: anything else starts from nothing.
function readRecord(){
  var raw=load(KEY),rec=null;
  if(typeof raw==="string"){try{rec=JSON.parse(raw)}catch(e){rec=null}}
  if(rec===null||typeof rec!=="object"||Array.isArray(rec))rec={};
  function count(v){return typeof v==="number"&&isFinite(v)?Math.max(0,Math.floor(v)):0}
  return {unlocked:count(rec.unlocked),stars:count(rec.stars)};
}
function store(){save(KEY,JSON.stringify({unlocked:unlocked,stars:stars}))}
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e}
function msg(text){$("msg").textContent=text}
function placeLamb(f){var l=$("lamb");l.style.left=(6+88*f)+"%";l.style.bottom=(2+70*f)+"px"}
function header(){
  $("stat-level").textContent=level+1;$("stat-phase").textContent=(phase+1)+"/3";$("stat-stars").textContent=stars;
  placeLamb(Math.min(1,(level+(phase+1)/3)/8));
}
function setNext(label,action){var b=$("next");nextAction=action;if(label===null){b.classList.add("hidden")}else{b.textContent=label;b.classList.remove("hidden")}}
function setSpeak(text){speakText=text;$("speak").classList.toggle("hidden",text===null)}
function begin(p,label,hint){step+=1;phase=p;$("phase-label").textContent=label;$("hint").textContent=hint;msg("");header();var c=$("content");c.textContent="";return c}
function learn(){
  var box=begin(0,T.learn,T.tapReveal),keys=LEVELS[level].chars,grid=el("div","tiles");
  keys.forEach(function(k){
    var h=CH[k],tile=el("button","tile"),py=el("div","py",""),em=el("div","emoji","");
    tile.appendChild(el("div","char",h.char));tile.appendChild(py);tile.appendChild(em);
    tile.addEventListener("click",function(){py.textContent=h.pinyin;em.textContent=h.emoji;restart(tile,"pop");say(h.char)});
    grid.appendChild(tile);
  });
  box.appendChild(grid);
  setSpeak(keys.map(function(k){return CH[k].char}).join("\\uff0c"));
  setNext(T.got,read);
}
function read(){
  var box=begin(1,T.read,T.tapChar),story=LEVELS[level].story;
  var scene=el("div","scene");scene.innerHTML=SCENES[level];box.appendChild(scene);
  story.forEach(function(line){
    var row=el("div","line");
    line.forEach(function(k){
      var h=CH[k],sc=el("button","sc"),py=el("span","py","");
      sc.appendChild(py);sc.appendChild(el("span","char",h.char));
      sc.addEventListener("click",function(){py.textContent=h.pinyin;say(h.char)});
      row.appendChild(sc);
    });
    box.appendChild(row);
  });
  setSpeak(story.map(function(line){return line.map(function(k){return CH[k].char}).join("")}).join("\\u3002"));
  setNext(T.cont,quiz);
}
function taught(){var all=[];for(var i=0;i<=level;i++)all=all.concat(LEVELS[i].chars);return all}
function quiz(){
  begin(2,T.quiz,T.pickChar);setSpeak(null);setNext(null,null);
  var fresh=shuffle(LEVELS[level].chars.slice()),n=Math.max(3,Math.min(4,fresh.length));
  questions=[];for(var i=0;i<n;i++)questions.push(fresh[i%fresh.length]);
  shuffle(questions);qi=0;ask();
}
function ask(){
  header();
  var k=questions[qi],h=CH[k],mine=step,box=$("content");box.textContent="";
  var others=shuffle(taught().filter(function(x){return x!==k}));
  var opts=shuffle([k].concat(others.slice(0,3)));
  var prompt=el("div");prompt.id="prompt";
  if(qi===0||qi===2||!h.emoji)prompt.appendChild(el("span","py",h.pinyin));else prompt.appendChild(el("span","emoji",h.emoji));
  box.appendChild(prompt);
  var grid=el("div","opts"),done=false,missed=false,rightBtn=null;
  opts.forEach(function(o){
    var b=el("button","opt",CH[o].char);if(o===k)rightBtn=b;
    b.addEventListener("click",function(){
      if(done||(missed&&o!==k))return;
      if(o===k){
        done=true;b.classList.remove("wrong");b.classList.add("right");
        msg("\\u2b50 "+T.correct);stars+=1;store();header();say(h.char);burst(8);
        setTimeout(function(){if(mine!==step)return;qi+=1;if(qi<questions.length)ask();else levelDone()},900);
      }else{
        missed=true;b.classList.add("wrong");restart(b,"shake");
        msg(T.wrong+" \\u2014 "+T.was+" "+h.char);
        setTimeout(function(){if(mine!==step)return;b.classList.remove("wrong","shake");rightBtn.classList.add("right")},450);
      }
    });
    grid.appendChild(b);
  });
  box.appendChild(grid);
}
function levelDone(){
  burst(24);msg(T.levelClear);
  if(level+1>unlocked){unlocked=level+1;store()}
  header();
  if(level===LEVELS.length-1){var mine=step;setTimeout(function(){if(mine===step)end()},1000)}
  else setNext(T.nextLevel,function(){level+=1;learn()});
}
function end(){
  step+=1;
  $("play").classList.add("hidden");$("end").classList.remove("hidden");
  placeLamb(1);burst(30);burst(30);
}
function again(){
  level=0;phase=0;stars=0;unlocked=0;store();
  $("end").classList.add("hidden");$("play").classList.remove("hidden");
  learn();
}
$("next").addEventListener("click",function(){if(nextAction)nextAction()});
$("speak").addEventListener("click",function(){if(speakText)say(speakText)});
$("again").addEventListener("click",again);
var rec=readRecord();unlocked=rec.unlocked;stars=rec.stars;
if(unlocked>=LEVELS.length){unlocked=0;stars=0}
level=Math.min(unlocked,LEVELS.length-1);
learn();`;

/** The first reader: the lamb climbs as the child learns 56 characters. */
export function chineseReadingPage(locale: Locale): string {
  // The content is simplified Chinese everywhere; only the frame's texts follow the locale.
  const t = pickTexts(READING_TEXTS, locale, "zh-CN");
  const body = `<div class="stats">${statBox("level", t.level)}${statBox("phase", "📖")}${statBox("stars", t.stars)}</div>
<div class="mountain">${MOUNTAIN}<span class="peak">⛰️</span><span id="lamb">🐑</span></div>
<section id="play">
<div id="phase-label"></div>
<div id="hint"></div>
<div id="content"></div>
<div id="msg"></div>
<div class="row"><button id="speak" class="btn">🔊 ${escapeHtml(t.speak)}</button><button id="next" class="btn hidden"></button></div>
</section>
<section id="end" class="hidden">
<div class="big">🐑🏔️</div>
<div id="end-msg">${escapeHtml(t.win)}</div>
<button id="again" class="btn">${escapeHtml(t.again)}</button>
</section>`;
  return templatePage({
    locale,
    texts: t,
    font: fontStack("zh-CN", ['"PingFang SC"', '"Microsoft YaHei"']),
    cardWidth: 460,
    style: STYLE,
    body,
    data: { CH: CHARACTERS, LEVELS, SCENES },
    burst: { emoji: [...BURST_EMOJI, "🐑"], fall: 1.3, removeAfter: 1800, pieces: 24 },
    script: SCRIPT,
  });
}
