import type { Locale } from "../../i18n";
import { PALETTE, escapeHtml, pickTexts, statBox, templatePage, type GameTexts } from "../kit";

type Key =
  | "title"
  | "sub"
  | "moves"
  | "time"
  | "best"
  | "win"
  | "again"
  | "newBest"
  | "sec"
  | "card"
  | "faceNum"
  | "faceDots"
  | "faceOneDot";

export const MEMORY_FLIP_TEXTS: GameTexts<Key> = {
  "zh-CN": {
    title: "记忆翻翻乐",
    sub: "把数字和骰子点数配成对！",
    moves: "步数",
    time: "时间",
    best: "最少步数",
    win: "🎉 全部配对成功！",
    again: "再来一局",
    newBest: "🏆 新纪录！",
    sec: "秒",
    card: "第 {n} 张卡",
    faceNum: "第 {n} 张卡: 数字 {v}",
    faceDots: "第 {n} 张卡: {v} 个点",
    faceOneDot: "第 {n} 张卡: 1 个点",
  },
  "zh-TW": {
    title: "記憶翻翻樂",
    sub: "把數字和骰子點數配成對！",
    moves: "步數",
    time: "時間",
    best: "最少步數",
    win: "🎉 全部配對成功！",
    again: "再玩一局",
    newBest: "🏆 新紀錄！",
    sec: " 秒",
    card: "第 {n} 張卡",
    faceNum: "第 {n} 張卡：數字 {v}",
    faceDots: "第 {n} 張卡：{v} 個點",
    faceOneDot: "第 {n} 張卡：1 個點",
  },
  en: {
    title: "Memory Flip",
    sub: "Match each number to its dots!",
    moves: "Moves",
    time: "Time",
    best: "Best moves",
    win: "🎉 All matched!",
    again: "Play again",
    newBest: "🏆 New best!",
    sec: "s",
    card: "Card {n}",
    faceNum: "Card {n}: number {v}",
    faceDots: "Card {n}: {v} dots",
    faceOneDot: "Card {n}: 1 dot",
  },
  ja: {
    title: "メモリーめくり",
    sub: "数字とサイコロの目をペアにしよう！",
    moves: "手数",
    time: "タイム",
    best: "ベスト手数",
    win: "🎉 ぜんぶそろった！",
    again: "もう一回遊ぶ",
    newBest: "🏆 新記録！",
    sec: "秒",
    card: "カード{n}",
    faceNum: "カード{n}：数字の{v}",
    faceDots: "カード{n}：サイコロの{v}",
    faceOneDot: "カード{n}：サイコロの1",
  },
  ko: {
    title: "기억력 카드 뒤집기",
    sub: "숫자랑 주사위 눈을 짝지어 봐!",
    moves: "횟수",
    time: "시간",
    best: "최소 횟수",
    win: "🎉 다 맞췄어!",
    again: "한 판 더",
    newBest: "🏆 새 기록!",
    sec: "초",
    card: "{n}번 카드",
    faceNum: "{n}번 카드: 숫자 {v}",
    faceDots: "{n}번 카드: 점 {v}개",
    faceOneDot: "{n}번 카드: 점 1개",
  },
};

/** Which of the 3 × 3 dot places show, for 1 to 8. */
export const DOTS: readonly (readonly number[])[] = [
  [4],
  [0, 8],
  [0, 4, 8],
  [0, 2, 6, 8],
  [0, 2, 4, 6, 8],
  [0, 2, 3, 5, 6, 8],
  [0, 2, 3, 4, 5, 6, 8],
  [0, 1, 2, 3, 5, 6, 7, 8],
];

// The whole card fits the frame's height, "again" included, so that no part of the game needs a
// scroll: the board is the part that gives up height, and the grid is the largest square in it.
// The card is centred by its margins, so that a frame too short for it scrolls rather than cuts.
const STYLE = `
body{height:100vh;min-height:0}
.card{display:flex;flex-direction:column;max-height:100%;margin:auto}
.stats{justify-content:space-evenly}
.board{flex:0 1 auto;min-height:0;aspect-ratio:1;container-type:size;margin:0 0 12px}
#grid{display:grid;grid-template-columns:repeat(4,1fr);gap:10px;width:min(100cqw,100cqh);margin:0 auto}
#again{align-self:center}
.cell{display:block;width:100%;aspect-ratio:1;perspective:600px;cursor:pointer;border:0;padding:0;background:none;font:inherit;color:inherit;border-radius:12px}
.inner{position:relative;width:100%;height:100%;transition:transform .35s;transform-style:preserve-3d}
.cell.flip .inner,.cell.done .inner{transform:rotateY(180deg)}
.back,.face{position:absolute;inset:0;border-radius:12px;display:flex;align-items:center;justify-content:center;backface-visibility:hidden;-webkit-backface-visibility:hidden}
.back{background:${PALETTE.accent};color:#fff;font-size:30px;font-weight:bold}
.face{background:#FFF1E6;border:2px solid #FFE0CC;transform:rotateY(180deg);font-size:28px;font-weight:800}
.cell.done .face{background:${PALETTE.right};border-color:${PALETTE.right};color:#fff}
.dots{width:62%;height:62%;display:grid;grid-template-columns:repeat(3,1fr);grid-template-rows:repeat(3,1fr);place-items:center}
.dot{width:min(9px,80%);aspect-ratio:1;border-radius:50%;background:#5C4B3B}
.dot.off{visibility:hidden}
.cell.done .dot{background:#fff}
#msg{font-size:18px;font-weight:bold;color:${PALETTE.accent};min-height:26px;margin:0 0 12px}`;

const SCRIPT = `var KEY="pebblix-memflip-v1";
var first=null,lock=false,moves=0,matched=0,secs=0,started=false,clock=null,game=0;
var stored=loadCount(KEY);
// Only a positive whole number is a best; anything else could never be beaten.
var best=stored!==null&&stored>0?stored:null;
function showTime(){$("stat-time").textContent=secs+T.sec}
function showBest(){$("stat-best").textContent=best===null?"\\u2013":String(best)}
function face(value,kind){
  var f=document.createElement("div");f.className="face";
  if(kind==="num"){f.textContent=value;return f}
  var g=document.createElement("div");g.className="dots";
  for(var i=0;i<9;i++){var d=document.createElement("span");d.className="dot"+(DOTS[value-1].indexOf(i)<0?" off":"");g.appendChild(d)}
  f.appendChild(g);return f;
}
// Face down, a card is named by its place alone, so that a screen reader does not give it away;
// face up or matched, its name tells the face as the eye sees it.
function nameCard(cell,up){
  var v=cell.getAttribute("data-value"),kind=cell.getAttribute("data-kind");
  var t=!up?T.card:kind==="num"?T.faceNum:v==="1"?T.faceOneDot:T.faceDots;
  cell.setAttribute("aria-label",t.replace("{n}",cell.getAttribute("data-place")).replace("{v}",v));
}
function build(){
  if(clock!==null)clearInterval(clock);
  clock=null;started=false;secs=0;moves=0;matched=0;first=null;lock=false;game+=1;
  $("stat-moves").textContent="0";showTime();showBest();$("msg").textContent="";
  var deck=[];
  for(var n=1;n<=8;n++){deck.push([n,"num"]);deck.push([n,"dots"])}
  shuffle(deck);
  var grid=$("grid");grid.textContent="";
  deck.forEach(function(c,i){
    // A button, so that Tab reaches it and Enter or Space turns it.
    var cell=document.createElement("button");cell.type="button";cell.className="cell";
    cell.setAttribute("data-value",c[0]);cell.setAttribute("data-kind",c[1]);
    cell.setAttribute("data-place",String(i+1));nameCard(cell,false);
    var inner=document.createElement("div");inner.className="inner";inner.setAttribute("aria-hidden","true");
    var back=document.createElement("div");back.className="back";back.textContent="?";
    inner.appendChild(back);inner.appendChild(face(c[0],c[1]));cell.appendChild(inner);
    cell.addEventListener("click",function(){turn(cell)});
    grid.appendChild(cell);
  });
}
function turn(cell){
  if(lock||cell.classList.contains("flip")||cell.classList.contains("done"))return;
  if(!started){started=true;clock=setInterval(function(){secs+=1;showTime()},1000)}
  cell.classList.add("flip");nameCard(cell,true);
  if(first===null){first=cell;return}
  var a=first,b=cell,mine=game;first=null;
  moves+=1;$("stat-moves").textContent=moves;
  if(a.getAttribute("data-value")===b.getAttribute("data-value")){
    setTimeout(function(){
      // A step of a game that "again" replaced must not touch the new deck.
      if(mine!==game)return;
      a.classList.add("done");b.classList.add("done");matched+=1;
      if(matched===8)won();
    },300);
  }else{
    lock=true;
    setTimeout(function(){
      if(mine!==game)return;
      a.classList.remove("flip");b.classList.remove("flip");nameCard(a,false);nameCard(b,false);lock=false;
    },750);
  }
}
function won(){
  clearInterval(clock);clock=null;
  if(best===null||moves<best){best=moves;save(KEY,String(best));showBest();$("msg").textContent=T.newBest}
  else $("msg").textContent=T.win;
  burst();burst();
}
$("again").addEventListener("click",build);
build();`;

/** The numbers-and-dots pairs game, complete, in the interface language. */
export function memoryFlipPage(locale: Locale): string {
  const t = pickTexts(MEMORY_FLIP_TEXTS, locale);
  const body = `<div class="stats">${statBox("moves", t.moves)}${statBox("time", t.time)}${statBox("best", t.best)}</div>
<div class="board"><div id="grid"></div></div>
<div id="msg"></div>
<button id="again" class="btn">${escapeHtml(t.again)}</button>`;
  return templatePage({
    locale,
    texts: t,
    cardPadding: 20,
    cardWidth: 440,
    style: STYLE,
    body,
    data: { DOTS },
    burst: { fall: 1.3, removeAfter: 1800, pieces: 26 },
    script: SCRIPT,
  });
}
