import type { Locale } from "../../i18n";
import { PALETTE, escapeHtml, pickTexts, statBox, templatePage, type GameTexts } from "../kit";

type Key =
  | "title"
  | "sub"
  | "easy"
  | "medium"
  | "hard"
  | "start"
  | "score"
  | "time"
  | "best"
  | "result"
  | "solved"
  | "again"
  | "newBest"
  | "enter";

export const MATH_BLITZ_TEXTS: GameTexts<Key> = {
  "zh-CN": {
    title: "口算闪电战",
    sub: "60 秒内答对越多越好！",
    easy: "简单",
    medium: "普通",
    hard: "挑战",
    start: "开始挑战",
    score: "得分",
    time: "剩余",
    best: "最好",
    result: "时间到！",
    solved: "答对",
    again: "再来一次",
    newBest: "🎉 新纪录！",
    enter: "回车提交",
  },
  "zh-TW": {
    title: "心算閃電戰",
    sub: "60 秒內答對越多越好！",
    easy: "簡單",
    medium: "普通",
    hard: "挑戰",
    start: "開始挑戰",
    score: "得分",
    time: "剩餘時間",
    best: "最佳",
    result: "時間到！",
    solved: "答對",
    again: "再玩一次",
    newBest: "🎉 新紀錄！",
    enter: "按 Enter 送出",
  },
  en: {
    title: "Mental Math Blitz",
    sub: "Solve as many as you can in 60s!",
    easy: "Easy",
    medium: "Medium",
    hard: "Hard",
    start: "Start",
    score: "Score",
    time: "Time",
    best: "Best",
    result: "Time's up!",
    solved: "Solved",
    again: "Play again",
    newBest: "🎉 New best!",
    enter: "Enter to submit",
  },
  ja: {
    title: "スピード暗算",
    sub: "60秒でいくつ解けるかな？",
    easy: "かんたん",
    medium: "ふつう",
    hard: "むずかしい",
    start: "スタート",
    score: "スコア",
    time: "のこり時間",
    best: "ベスト",
    result: "タイムアップ！",
    solved: "正解",
    again: "もう一回",
    newBest: "🎉 新記録！",
    enter: "Enterで答える",
  },
  ko: {
    title: "암산 번개전",
    sub: "60초 안에 최대한 많이 풀어 봐!",
    easy: "쉬움",
    medium: "보통",
    hard: "어려움",
    start: "시작",
    score: "점수",
    time: "남은 시간",
    best: "최고",
    result: "시간 다 됐어!",
    solved: "맞힌 문제",
    again: "한 번 더",
    newBest: "🎉 새 기록!",
    enter: "Enter로 제출",
  },
};

const STYLE = `
.diffs{display:flex;gap:8px;justify-content:center;margin:6px 0 18px}
.diff{flex:1;background:${PALETTE.tint};color:#5C4B3B;border:0;border-radius:16px;padding:10px 0;font-size:16px;font-weight:bold;cursor:pointer;font-family:inherit}
.diff.on{background:${PALETTE.accent};color:#fff}
.stat b{font-size:22px}
.tbar{height:10px;background:${PALETTE.tint};border-radius:5px;overflow:hidden;margin:0 0 14px}
#timebar{height:100%;width:100%;background:${PALETTE.accent};transition:width 1s linear}
#question{font-size:44px;font-weight:800;margin:4px 0 10px}
#input{width:100%;text-align:center;font-size:32px;font-weight:bold;border:2px solid ${PALETTE.tint};border-radius:14px;padding:6px;color:#5C4B3B;font-family:inherit;background:#fff}
.hint{font-size:12px;opacity:.6;margin:4px 0 10px}
#keypad{display:grid;grid-template-columns:repeat(3,1fr);gap:8px}
.key{font-size:24px;font-weight:bold;background:#FFF1E6;color:#5C4B3B;border:0;border-radius:12px;padding:12px 0;cursor:pointer;font-family:inherit}
.key.ok{background:${PALETTE.accent};color:#fff}
@keyframes shake{0%,100%{transform:translateX(0)}25%{transform:translateX(-6px)}75%{transform:translateX(6px)}}
.shake{animation:shake .3s}
.big{font-size:56px}
#result-msg{font-size:20px;font-weight:bold;margin:4px 0}
#result-count{font-size:40px;font-weight:800;margin:6px 0 16px}`;

const SCRIPT = `var KEY="pebblix-mathblitz-v1",DUR=60;
var diff=0,score=0,timeLeft=DUR,cur="",qa=0,qb=0,ans=0,timer=null;
var best=loadCount(KEY)||0;
function shown(id){return !$(id).classList.contains("hidden")}
function show(id,on){$(id).classList.toggle("hidden",!on)}
function pickDiff(d){diff=d;var bs=document.querySelectorAll("button.diff");for(var i=0;i<bs.length;i++)bs[i].classList.toggle("on",Number(bs[i].getAttribute("data-diff"))===d)}
function makeQuestion(){
  var ops=[["+","-"],["+","-","\\u00d7"],["+","-","\\u00d7","\\u00f7"]][diff];
  var op=ops[rnd(0,ops.length-1)],max=[20,50,99][diff];
  if(op==="+"){qa=rnd(2,max);qb=rnd(2,max);ans=qa+qb}
  else if(op==="-"){qa=rnd(5,max);qb=rnd(1,qa);ans=qa-qb}
  else if(op==="\\u00d7"){var m=diff===1?9:12;qa=rnd(2,m);qb=rnd(2,m);ans=qa*qb}
  else{qb=rnd(2,9);ans=rnd(2,9);qa=qb*ans}
  $("question").textContent=qa+" "+op+" "+qb+" =";
  cur="";$("input").value="";
}
function showStats(){$("stat-score").textContent=score;$("stat-time").textContent=timeLeft;$("stat-best").textContent=best}
function buildKeypad(){
  var pad=$("keypad");pad.textContent="";
  ["1","2","3","4","5","6","7","8","9","back","0","ok"].forEach(function(k){
    var b=document.createElement("button");
    b.className="key"+(k==="ok"?" ok":"");b.setAttribute("data-key",k);b.tabIndex=-1;
    b.textContent=k==="back"?"\\u232b":k==="ok"?"\\u2713":k;
    // A focused key would be pressed again by the Enter that submits.
    b.addEventListener("mousedown",function(e){e.preventDefault()});
    b.addEventListener("click",function(){press(k)});
    pad.appendChild(b);
  });
}
function press(k){
  if(!shown("game"))return;
  if(k==="back"){cur=cur.slice(0,-1)}
  else if(k==="ok"){submit();return}
  else if(cur.length<5){cur+=k}
  $("input").value=cur;
}
function submit(){
  if(cur==="")return;
  if(Number(cur)===ans){score+=1;showStats();makeQuestion()}
  else{cur="";$("input").value="";restart($("input"),"shake")}
}
function start(){
  if(timer!==null)clearInterval(timer);
  score=0;timeLeft=DUR;cur="";
  show("home",false);show("result",false);show("game",true);
  showStats();$("timebar").style.width="100%";
  buildKeypad();makeQuestion();
  timer=setInterval(tick,1000);
}
function tick(){
  timeLeft-=1;showStats();
  $("timebar").style.width=Math.max(0,timeLeft)/DUR*100+"%";
  if(timeLeft<=0)end();
}
function end(){
  clearInterval(timer);timer=null;
  show("game",false);show("result",true);
  $("result-count").textContent=T.solved+": "+score;
  if(score>best){best=score;save(KEY,String(best));$("result-msg").textContent=T.newBest;burst();burst()}
  else $("result-msg").textContent=T.result;
}
document.addEventListener("keydown",function(e){
  if(!shown("game"))return;
  var k=e.key;
  if(k>="0"&&k<="9"&&k.length===1){e.preventDefault();press(k)}
  else if(k==="Backspace"){e.preventDefault();press("back")}
  else if(k==="Enter"){e.preventDefault();press("ok")}
});
var diffs=document.querySelectorAll("button.diff");
for(var i=0;i<diffs.length;i++)(function(b){b.addEventListener("click",function(){pickDiff(Number(b.getAttribute("data-diff")))})})(diffs[i]);
$("start").addEventListener("click",start);
$("again").addEventListener("click",start);
pickDiff(0);`;

/** The sixty-second sums game, complete, in the interface language. */
export function mathBlitzPage(locale: Locale): string {
  const t = pickTexts(MATH_BLITZ_TEXTS, locale);
  const diff = (n: number, label: string) =>
    `<button class="diff" data-diff="${n}">${escapeHtml(label)}</button>`;
  const body = `<section id="home">
<div class="diffs">${diff(0, t.easy)}${diff(1, t.medium)}${diff(2, t.hard)}</div>
<button id="start" class="btn">${escapeHtml(t.start)}</button>
</section>
<section id="game" class="hidden">
<div class="stats">${statBox("score", t.score, "0")}${statBox("time", t.time, "60")}${statBox("best", t.best, "0")}</div>
<div class="tbar"><div id="timebar"></div></div>
<div id="question"></div>
<input id="input" readonly inputmode="numeric" autocomplete="off">
<div class="hint">${escapeHtml(t.enter)}</div>
<div id="keypad"></div>
</section>
<section id="result" class="hidden">
<div class="big">🏁</div>
<div id="result-msg"></div>
<div id="result-count"></div>
<button id="again" class="btn">${escapeHtml(t.again)}</button>
</section>`;
  return templatePage({
    locale,
    texts: t,
    cardWidth: 420,
    style: STYLE,
    body,
    burst: { fall: 1.3, removeAfter: 1800, pieces: 24 },
    script: SCRIPT,
  });
}
