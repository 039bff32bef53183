import type { Locale } from "../../i18n";
import { PALETTE, escapeHtml, pickTexts, statBox, templatePage, type GameTexts } from "../kit";

type Key =
  | "title"
  | "sub"
  | "level"
  | "score"
  | "streak"
  | "best"
  | "correct"
  | "was"
  | "levelUp"
  | "win"
  | "done"
  | "again";

export const TIMES_TABLE_TEXTS: GameTexts<Key> = {
  "zh-CN": {
    title: "乘法口诀闯关",
    sub: "答对越多，关卡越难！",
    level: "关卡",
    score: "得分",
    streak: "连对",
    best: "最好成绩",
    correct: "答对啦！",
    was: "正确答案是",
    levelUp: "升级啦！",
    win: "满分通关！",
    done: "闯关完成！",
    again: "再来一局",
  },
  "zh-TW": {
    title: "九九乘法闖關",
    sub: "答對越多，關卡越難！",
    level: "關卡",
    score: "得分",
    streak: "連對",
    best: "最佳成績",
    correct: "答對了！",
    was: "正確答案是",
    levelUp: "升級囉！",
    win: "滿分過關！",
    done: "闖關完成！",
    again: "再玩一局",
  },
  en: {
    title: "Times-Table Quest",
    sub: "Answer more, unlock harder tables!",
    level: "Level",
    score: "Score",
    streak: "Streak",
    best: "Best",
    correct: "Correct!",
    was: "Answer:",
    levelUp: "Level up!",
    win: "Perfect run!",
    done: "Quest complete!",
    again: "Play again",
  },
  ja: {
    title: "九九チャレンジ",
    sub: "正解するほど、むずかしい段になるよ！",
    level: "レベル",
    score: "スコア",
    streak: "連続",
    best: "ベスト",
    correct: "正解！",
    was: "答えは",
    levelUp: "レベルアップ！",
    win: "パーフェクトクリア！",
    done: "チャレンジ完了！",
    again: "もう一回遊ぶ",
  },
  ko: {
    title: "구구단 챌린지",
    sub: "많이 맞힐수록 더 어려운 단이 나와!",
    level: "레벨",
    score: "점수",
    streak: "연속",
    best: "최고 기록",
    correct: "정답!",
    was: "정답은",
    levelUp: "레벨 업!",
    win: "만점 통과!",
    done: "챌린지 완료!",
    again: "한 판 더",
  },
};

const STYLE = `
.bar{height:12px;background:${PALETTE.tint};border-radius:6px;overflow:hidden;margin:0 0 16px}
#bar{height:100%;width:0;background:${PALETTE.accent};transition:width .3s}
#question{font-size:40px;font-weight:800;margin:6px 0 16px}
#options{display:grid;grid-template-columns:1fr 1fr;gap:10px}
.opt{font-size:26px;font-weight:bold;background:${PALETTE.tint};color:#5C4B3B;border:0;border-radius:16px;padding:14px 0;cursor:pointer;font-family:inherit;transition:transform .1s}
.opt:active{transform:scale(.96)}
.opt:hover{background:#FFD9C7}
.opt.right{background:${PALETTE.right};color:#fff}
.opt.wrong{background:${PALETTE.wrong};color:#fff}
.opt:disabled{cursor:default}
#msg{font-size:17px;font-weight:bold;color:${PALETTE.accent};min-height:26px;margin:12px 0 0}
.big{font-size:56px}
#end-msg{font-size:20px;font-weight:bold;margin:6px 0 16px}`;

const SCRIPT = `var KEY="pebblix-multiply-v1";
var LEVELS=[[1,2,3,4,5],[2,3,4,5,6],[4,5,6,7,8],[6,7,8,9],[6,7,8,9,10,11,12]];
var perLevel=6,level=1,score=0,streak=0,answered=0,mistakes=0,missed=[],qa=0,qb=0,ans=0;
var best=loadCount(KEY)||0;
function showStats(){$("stat-level").textContent=level;$("stat-score").textContent=score;$("stat-streak").textContent=streak;$("stat-best").textContent=best}
function setBar(p){$("bar").style.width=p+"%"}
function makeQuestion(){
  if(missed.length&&Math.random()<0.4){var m=missed.shift();qa=m[0];qb=m[1]}
  else{var list=LEVELS[level-1];qa=list[rnd(0,list.length-1)];qb=rnd(1,12)}
  ans=qa*qb;
  var q=$("question");q.textContent=qa+" \\u00d7 "+qb+" = ?";restart(q,"pop");
  var opts=[ans];
  while(opts.length<4){var d=ans+rnd(-6,6);if(d>0&&opts.indexOf(d)<0)opts.push(d)}
  shuffle(opts);
  var box=$("options");box.textContent="";
  opts.forEach(function(v){var b=document.createElement("button");b.className="opt";b.textContent=v;b.addEventListener("click",function(){pick(b,v)});box.appendChild(b)});
}
function pick(btn,v){
  var all=$("options").children;
  if(btn.disabled)return;
  for(var i=0;i<all.length;i++)all[i].disabled=true;
  var msg=$("msg");
  if(v===ans){btn.classList.add("right");score+=10+2*streak;streak+=1;msg.textContent=streak>=3?"\\ud83d\\udd25 "+streak:T.correct}
  else{btn.classList.add("wrong");streak=0;for(var j=0;j<all.length;j++)if(Number(all[j].textContent)===ans)all[j].classList.add("right");msg.textContent=T.was+" "+qa+" \\u00d7 "+qb+" = "+ans;missed.push([qa,qb]);mistakes+=1}
  if(score>best){best=score;save(KEY,String(best))}
  showStats();
  answered+=1;
  setBar(answered%perLevel===0?100:Math.round(answered%perLevel/perLevel*100));
  setTimeout(function(){
    if(v!==ans)msg.textContent="";
    if(answered%perLevel===0){
      if(level===5){end();return}
      level+=1;burst();msg.textContent=T.levelUp;setBar(0);
    }
    showStats();makeQuestion();
  },850);
}
function end(){$("play").classList.add("hidden");$("end").classList.remove("hidden");$("end-msg").textContent=(mistakes?T.done:T.win)+" "+T.score+" "+score;burst();burst()}
function again(){level=1;score=0;streak=0;answered=0;mistakes=0;missed=[];$("end").classList.add("hidden");$("play").classList.remove("hidden");$("msg").textContent="";setBar(0);showStats();makeQuestion()}
$("again").addEventListener("click",again);
showStats();makeQuestion();`;

/** The times-table quiz, complete, in the interface language. */
export function timesTablePage(locale: Locale): string {
  const t = pickTexts(TIMES_TABLE_TEXTS, locale);
  const stat = (id: string, label: string) => statBox(id, label, "0");
  const body = `<div class="stats">${stat("level", t.level)}${stat("score", t.score)}${stat("streak", t.streak)}${stat("best", t.best)}</div>
<div class="bar"><div id="bar"></div></div>
<section id="play">
<div id="question"></div>
<div id="options"></div>
<div id="msg"></div>
</section>
<section id="end" class="hidden">
<div class="big">🎉</div>
<div id="end-msg"></div>
<button id="again" class="btn">${escapeHtml(t.again)}</button>
</section>`;
  return templatePage({
    locale,
    texts: t,
    cardWidth: 460,
    style: STYLE,
    body,
    burst: { fall: 1.2, removeAfter: 1700, pieces: 26 },
    script: SCRIPT,
  });
}
