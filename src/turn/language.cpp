/*
 * Works out which language a child writes in, supplies the fixed prompt texts for that language,
 * and measures whether a finished page still reads as English. guess_language counts characters by
 * script, then falls back to the project's .lang file and finally to the locale.
 * remember_project_lang writes that file, which lets an earlier result settle a later message that
 * is too short or too mixed to judge. The text getters map a code to static strings and share one
 * fallback. For the page check, visible_html_text reduces HTML to lower-case text of the kind
 * count_english_ui_words scores.
 */
#include "turn/language.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace pebblix::turn {
namespace {

using platform::next_scalar;

// Compared with whole letter runs of lower-cased text, so an entry must be lower-case ASCII
// letters only. "don't" could never match, because latin_runs splits it into "don" and "t". The
// array size must be raised along with the list, or an added word does not compile.
constexpr std::array<std::string_view, 87> kEnglishStopWords = {
    "the",   "a",       "an",       "make",  "makes",  "made",     "making", "game",   "games",
    "help",  "and",     "or",       "to",    "of",     "for",      "my",     "me",     "you",
    "your",  "is",      "are",      "it",    "with",   "like",     "can",    "please", "add",
    "adds",  "create",  "creates",  "build", "builds", "want",     "wants",  "need",   "needs",
    "this",  "that",    "these",    "those", "show",   "shows",    "new",    "app",    "page",
    "let",   "give",    "put",      "get",   "change", "fix",      "red",    "blue",   "green",
    "color", "colour",  "button",   "score", "level",  "start",    "play",   "i",      "about",
    "do",    "does",    "did",      "how",   "what",   "why",      "where",  "when",   "who",
    "which", "website", "homepage", "home",  "site",   "personal", "in",     "on",     "at",
    "will",  "would",   "should",   "have",  "has",    "be"};

// Words typical of buttons and labels, used to score a page, while the list above judges the
// child's message. Some words stand in both lists on purpose of neither test depending on the
// other. The same lower-case rule applies.
constexpr std::array<std::string_view, 56> kEnglishUiWords = {
    "submit",   "start",   "option",  "options", "poll",   "question", "vote",    "voter",
    "voting",   "class",   "score",   "player",  "play",   "reset",    "next",    "save",
    "settings", "setting", "name",    "enter",   "result", "results",  "cancel",  "yes",
    "no",       "home",    "menu",    "level",   "time",   "win",      "click",   "choose",
    "select",   "add",     "delete",  "new",     "back",   "continue", "balance", "income",
    "expense",  "total",   "example", "quiz",    "answer", "correct",  "wrong",   "title",
    "button",   "list",    "todo",    "done",    "search", "loading",  "welcome", "hello"};

// A linear, case-sensitive search for the whole word; callers lower-case their text first.
bool in_list(auto const& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Covers single jamo as well as whole syllables, so a message of bare consonants such as "ㅋㅋ"
// counts as two Hangul characters and is enough for "ko".
bool is_hangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0xAC00 && c <= 0xD7A3);
}
// Hiragana and katakana are adjacent blocks, so one range holds both, including the long vowel
// mark "ー".
bool is_kana(char32_t c) {
  return c >= 0x3040 && c <= 0x30FF;
}
// Extension A and the main unified block. These characters are shared by Chinese and Japanese, so
// a hit here does not settle the language by itself.
bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}
bool is_thai(char32_t c) {
  return c >= 0x0E00 && c <= 0x0E7F;
}
// Bytes of a multi-byte UTF-8 character fall outside both ranges, whether char is signed or not,
// so byte-wise scans can use this on UTF-8 text. An accented letter therefore ends a run: "café"
// yields "caf".
bool is_latin(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The maximal runs of ASCII letters.
std::vector<std::string_view> latin_runs(std::string_view s) {
  // The views point into the caller's text, which must outlive them; this is why callers keep the
  // lower-cased copy in a named variable.
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_latin(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && is_latin(s[i]))
      ++i;
    runs.push_back(s.substr(start, i - start));
  }
  return runs;
}

// An absent code equals nothing, so it drops through every comparison in the getters to their last
// return.
bool is(const LangCode& code, std::string_view c) {
  return code && *code == c;
}

// The codes accepted both when reading and when writing .lang. "th" is not among them, so a Thai
// result is not remembered and has to come from the text or the locale each time.
bool is_file_lang(std::string_view c) {
  return c == "en" || c == "ja" || c == "ko" || c == "zh-CN" || c == "zh-TW";
}

// A few bytes of project_dir/.lang. Links are not followed and only a regular file is read, so a
// name planted by the agent can neither point the turn elsewhere nor block it on a pipe.
std::optional<std::string> read_lang_file(const std::filesystem::path& project_dir) {
  // O_NONBLOCK matters at the open itself: opening a pipe for reading would otherwise wait for a
  // writer, before fstat gets a chance to reject it.
  int fd = ::open((project_dir / ".lang").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One read is enough, since the longest accepted code has five bytes. An empty file gives an
    // empty string, which is_file_lang then rejects.
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0)
      out.emplace(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Also reached when the 256-byte limit cuts a character in half; such content is treated like a
  // missing file.
  if (out && !platform::is_valid_utf8(*out))
    return std::nullopt;
  return out;
}

// ---- The paragraphs of the system prompt -------------------------------------------------------

constexpr std::string_view kDirectiveZhCn =
    "\n\n【孩子的语言】孩子的界面是简体中文 (zh-CN). 用简体中文跟他对话, 代码注释 / README / "
    "作品内界面文字 (按钮 / 标题 / 提示语 / 标签) 都用简体中文."
    "\n\n【重要】就算作品是教外语的 (比如背英语单词), 界面文字照样用简体中文, "
    "只有要学的那个内容才用目标语言: 单词卡正面写 \"apple\", 背面写 \"苹果\", 卡片上的按钮 "
    "(翻面 / 下一张 / 再来一遍) 还是简体中文. 代码里的变量名 / 函数名保持英文."
    "\n\n【范围】你的回复, 作品里孩子看得见的每一个字, update_plan 的每个步骤名, "
    "回复里的每个标题和列表, 全部用简体中文. 代码注释和 README 也算在内."
    "\n\n【绝不默认英文 — 对照】模型很容易顺手把界面写成英文, 这是错的. "
    "错: Balance → 对: 余额; 错: Income / Expense → 对: 收入 / 支出; "
    "错: Start / Save / Settings → 对: 开始 / 保存 / 设置; 错: My Ledger → 对: 我的账本. "
    "按钮上顺手写的 Next / Back / Reset 也一样, 要写成 下一步 / 返回 / 重来. "
    "记账本, 小工具, 仪表盘这种像 app 的作品最容易犯, 写完逐个按钮再看一遍.";

// Not a character-by-character conversion of the Simplified text: the vocabulary differs too, for
// example 儲存 and 設定 where the other has 保存 and 设置. A change to one directive has to be carried
// into the others by hand.
constexpr std::string_view kDirectiveZhTw =
    "\n\n【孩子的語言】孩子的介面是繁體中文 (zh-TW). 用繁體中文跟他對話, 程式碼註解 / README / "
    "作品內介面文字 (按鈕 / 標題 / 提示語 / 標籤) 都用繁體中文."
    "\n\n【重要】就算作品是教外語的 (比如背英文單字), 介面文字照樣用繁體中文, "
    "只有要學的那個內容才用目標語言: 單字卡正面寫 \"apple\", 背面寫 \"蘋果\", 卡片上的按鈕 "
    "(翻面 / 下一張 / 再來一次) 還是繁體中文. 程式碼裡的變數名 / 函式名保持英文."
    "\n\n【範圍】你的回覆, 作品裡孩子看得見的每一個字, update_plan 的每個步驟名, "
    "回覆裡的每個標題和清單, 全部用繁體中文. 程式碼註解和 README 也算在內."
    "\n\n【絕不默認英文 — 對照】模型很容易順手把介面寫成英文, 這是錯的. "
    "錯: Balance → 對: 餘額; 錯: Income / Expense → 對: 收入 / 支出; "
    "錯: Start / Save / Settings → 對: 開始 / 儲存 / 設定; 錯: My Ledger → 對: 我的帳本. "
    "按鈕上順手寫的 Next / Back / Reset 也一樣, 要寫成 下一步 / 返回 / 重來. "
    "記帳本, 小工具, 儀表板這種像 app 的作品最容易犯, 寫完逐個按鈕再看一遍.";

// The last section is the reverse of the one in the other languages. They list English labels as
// mistakes, while here the labels are right and the model is told not to copy the Chinese of the
// surrounding instructions. The flash card example is turned round as well, with Chinese as the
// language being learned.
constexpr std::string_view kDirectiveEn =
    "\n\n【KID'S LANGUAGE】The kid's interface is English (en). Talk with them in English, and "
    "write code comments, the README and every text inside the work (buttons, titles, prompts, "
    "labels) in English. The kid is somewhere between 9 and 18: talk naturally, like a friend a "
    "few years older, never stiff or formal."
    "\n\n【IMPORTANT】Even when the work teaches another language (say, Chinese words), its "
    "interface stays in English and only the thing being learned is in the target language: a "
    "flash card shows \"苹果\" on the front and \"apple\" on the back, while its buttons (Flip, "
    "Next, Try again) stay English. Names in the code stay English as usual."
    "\n\n【SCOPE】Your reply, every visible text of the work, the step labels of update_plan, "
    "and every heading and list in your reply: all in English. Code comments and the README "
    "count too."
    "\n\n【Every visible label is English】Here English labels are exactly right: Start, Save, "
    "Settings, Balance, Income / Expense, My Ledger all stay as they are. The rest of these "
    "instructions is written in Chinese, but that is only how they are written: do not put "
    "Chinese into the kid's work or your reply unless the kid asks for it.";

// Unlike the two Chinese texts, this one and those for English, Korean and Thai state the age
// range and ask for a casual tone.
constexpr std::string_view kDirectiveJa =
    "\n\n【子どもの言語】子どもの画面は日本語 (ja) です。日本語で話し、コードのコメント / README "
    "/ 作品の中の画面の文字 (ボタン / タイトル / 案内文 / ラベル) もすべて日本語で書くこと。"
    "相手は 9〜18 歳の子どもなので、かしこまらず、少し年上の友だちのように自然に話すこと。"
    "\n\n【重要】外国語を学ぶ作品 (たとえば英単語) でも、画面の文字は日本語のまま。"
    "学ぶ内容そのものだけを目標の言語にする: 単語カードの表は \"apple\"、裏は \"りんご\"、"
    "カードのボタン (めくる / 次へ / もう一回) は日本語。コードの変数名 / 関数名は英語のまま。"
    "\n\n【範囲】あなたの返事、作品の中で子どもに見えるすべての文字、update_plan "
    "の各ステップ名、返事の中の見出しとリスト、すべて日本語。"
    "\n\n【英語をデフォルトにしない — 対照】モデルはつい画面を英語で書きがちだが、それは間違い。"
    "誤: Balance → 正: 残高; 誤: Income / Expense → 正: 収入 / 支出; "
    "誤: Start / Save / Settings → 正: スタート / 保存 / 設定; 誤: My Ledger → 正: "
    "わたしのおこづかい帳。家計簿、ツール、ダッシュボードのようなアプリっぽい作品ほど"
    "間違えやすい。Next / Back / Reset のような小さなボタンも 次へ / 戻る / やり直す に"
    "すること。書き終えたらボタンを一つずつ見直すこと。";

constexpr std::string_view kDirectiveKo =
    "\n\n【아이의 언어】아이의 화면 언어는 한국어 (ko) 입니다. 한국어로 대화하고, 코드 주석 / "
    "README / 작품 안의 화면 글자 (버튼 / 제목 / 안내 문구 / 라벨) 도 모두 한국어로 쓴다. "
    "아이는 9~18 살이니 딱딱하게 말고 몇 살 위 친구처럼 자연스럽게 말한다."
    "\n\n【중요】외국어를 배우는 작품 (예: 영어 단어) 이라도 화면 글자는 한국어 그대로 두고, "
    "배우는 내용만 목표 언어로 쓴다: 단어 카드 앞면은 \"apple\", 뒷면은 \"사과\", "
    "카드 버튼 (뒤집기 / 다음 / 다시 하기) 은 한국어. 코드의 변수 이름 / 함수 이름은 영어 그대로."
    "\n\n【범위】네 답장, 작품에서 아이 눈에 보이는 모든 글자, update_plan 의 단계 이름, "
    "답장 속 모든 제목과 목록: 전부 한국어."
    "\n\n【영어를 기본값으로 쓰지 말 것 — 대조】모델은 무심코 화면을 영어로 쓰기 쉬운데, 그건 "
    "틀렸다. "
    "틀림: Balance → 맞음: 잔액; 틀림: Income / Expense → 맞음: 수입 / 지출; "
    "틀림: Start / Save / Settings → 맞음: 시작 / 저장 / 설정; 틀림: My Ledger → 맞음: "
    "나의 용돈 기입장. 가계부, 도구, 대시보드처럼 앱 같은 작품일수록 틀리기 쉬우니 "
    "다 쓰고 나서 버튼을 하나씩 다시 확인한다.";

// The scope section carries an extra sentence that forbids answering in Chinese even though the
// surrounding instructions are written in it.
constexpr std::string_view kDirectiveTh =
    "\n\n【ภาษาของเด็ก】หน้าจอของเด็กเป็นภาษาไทย (th) ให้คุยกับเด็กเป็นภาษาไทย "
    "และเขียนคอมเมนต์ในโค้ด / README / ข้อความทุกอย่างบนหน้าจอของผลงาน (ปุ่ม / หัวข้อ / "
    "ข้อความแนะนำ / ป้ายกำกับ) เป็นภาษาไทยทั้งหมด เด็กอายุประมาณ 9 ถึง 18 ปี "
    "ให้พูดอย่างเป็นธรรมชาติเหมือนพี่ที่โตกว่าไม่กี่ปี ไม่ต้องเป็นทางการ"
    "\n\n【สำคัญ】ถึงผลงานจะเป็นการสอนภาษาต่างประเทศ (เช่น ท่องศัพท์ภาษาอังกฤษ) "
    "ข้อความบนหน้าจอก็ยังต้องเป็นภาษาไทย มีแค่เนื้อหาที่กำลังเรียนเท่านั้นที่ใช้ภาษาเป้าหมาย: "
    "การ์ดคำศัพท์ด้านหน้าเขียน \"apple\" ด้านหลังเขียน \"แอปเปิล\" ส่วนปุ่มบนการ์ด "
    "(พลิก / ถัดไป / เล่นอีกครั้ง) ยังเป็นภาษาไทย ชื่อตัวแปร / ชื่อฟังก์ชันในโค้ดให้คงเป็นภาษาอังกฤษ"
    "\n\n【ขอบเขต】คำตอบของคุณ ข้อความทุกคำในผลงานที่เด็กมองเห็น ชื่อขั้นตอนใน update_plan "
    "และหัวข้อกับรายการทุกอันในคำตอบ ต้องเป็นภาษาไทยทั้งหมด "
    "ถึงคำสั่งรอบตัวคุณจะเขียนเป็นภาษาจีน ก็ห้ามตอบเด็กเป็นภาษาจีน"
    "\n\n【อย่าใช้ภาษาอังกฤษเป็นค่าเริ่มต้น — ตัวอย่างเทียบ】โมเดลมักเผลอเขียนหน้าจอเป็นภาษาอังกฤษ "
    "ซึ่งผิด ผิด: Balance → ถูก: ยอดคงเหลือ; ผิด: Income / Expense → ถูก: รายรับ / รายจ่าย; "
    "ผิด: Start / Save / Settings → ถูก: เริ่ม / บันทึก / ตั้งค่า; ผิด: My Ledger → ถูก: "
    "บัญชีรายรับรายจ่ายของฉัน ผลงานที่หน้าตาเหมือนแอป เช่น สมุดบัญชี เครื่องมือ "
    "หรือแดชบอร์ด ผิดง่ายที่สุด เขียนเสร็จแล้วให้ไล่ตรวจทุกปุ่มอีกรอบ";

// ---- The rule in front of the child's message --------------------------------------------------

constexpr std::string_view kRuleZhCn =
    "【硬性要求】这个作品里孩子看得见的每一个界面文字(按钮/标题/标签/提示/占位符/菜单)"
    "必须用简体中文。凡是你打算用英文单词做界面文字的地方,一律改成简体中文。"
    "(代码里的函数名/变量名保持英文,那是代码不是界面文字。)\n\n";

// Like the other rules, it exempts function and variable names, so the model does not translate
// identifiers, and it ends in a blank line that separates it from the child's message.
constexpr std::string_view kRuleZhTw =
    "【硬性要求】這個作品裡孩子看得見的每一個介面文字(按鈕/標題/標籤/提示/佔位文字/選單)"
    "必須用繁體中文。凡是你打算用英文單字做介面文字的地方,一律改成繁體中文。"
    "(程式碼裡的函式名/變數名保持英文,那是程式碼不是介面文字。)\n\n";

constexpr std::string_view kRuleJa =
    "【必須】この作品で子どもの目に入る画面の文字 (ボタン/タイトル/ラベル/ヒント/"
    "プレースホルダー/メニュー) は、一つ残らず日本語にすること。英単語を画面の文字に"
    "使おうとしていた所は、すべて日本語に書き換えること。(コードの関数名/変数名は英語のままで"
    "よい。それはコードであって画面の文字ではない。)\n\n";

constexpr std::string_view kRuleKo =
    "【필수】이 작품에서 아이 눈에 보이는 모든 화면 글자(버튼/제목/라벨/안내 문구/"
    "플레이스홀더/메뉴)는 반드시 한국어로 쓴다. 영어 단어를 화면 글자로 쓰려던 곳은 "
    "전부 한국어로 바꾼다. (코드 안의 함수 이름/변수 이름은 영어 그대로 둔다. "
    "그건 코드이지 화면 글자가 아니다.)\n\n";

constexpr std::string_view kRuleTh =
    "【บังคับ】ข้อความบนหน้าจอทุกคำในผลงานนี้ที่เด็กมองเห็นได้ (ปุ่ม/หัวข้อ/ป้ายกำกับ/"
    "ข้อความแนะนำ/ข้อความตัวอย่างในช่องกรอก/เมนู) ต้องเป็นภาษาไทยเท่านั้น "
    "ทุกจุดที่คุณกำลังจะใช้คำภาษาอังกฤษเป็นข้อความบนหน้าจอ ให้เปลี่ยนเป็นภาษาไทยทั้งหมด "
    "(ชื่อฟังก์ชัน/ชื่อตัวแปรในโค้ดให้คงเป็น"
    "ภาษาอังกฤษได้ เพราะนั่นคือโค้ด ไม่ใช่ข้อความบนหน้าจอ)\n\n";

// ---- The correction round's message ------------------------------------------------------------

constexpr std::string_view kFixZhCn =
    "把这个作品里所有界面上看得到的文字改成简体中文, 功能和布局不变, 只改显示文字 "
    "(按钮/标题/标签/提示). 函数名/变量名保持英文.";

// Asks for changed display text only, with function and layout kept, so that the correction does
// not turn into a rewrite of the work.
constexpr std::string_view kFixZhTw =
    "把這個作品裡所有介面上看得到的文字改成繁體中文, 功能和佈局不變, 只改顯示文字 "
    "(按鈕/標題/標籤/提示). 函式名/變數名保持英文.";

constexpr std::string_view kFixJa =
    "この作品の画面に見えている文字をすべて日本語に直してください。機能とレイアウトはそのままで、"
    "表示の文字 (ボタン/タイトル/ラベル/ヒント) だけを変えてください。関数名/変数名は英語のまま。";

constexpr std::string_view kFixKo =
    "이 작품 화면에 보이는 글자를 모두 한국어로 바꿔 줘. 기능과 레이아웃은 그대로 두고, "
    "보이는 글자 (버튼/제목/라벨/안내 문구) 만 바꿔 줘. 함수 이름/변수 이름은 영어로 유지.";

constexpr std::string_view kFixTh = "ช่วยเปลี่ยนข้อความทุกคำที่มองเห็นบนหน้าจอของผลงานนี้ให้เป็นภาษาไทย "
                                    "ฟังก์ชันและเลย์เอาต์ให้เหมือนเดิม เปลี่ยนแค่ข้อความที่แสดง (ปุ่ม/หัวข้อ/ป้ายกำกับ/"
                                    "ข้อความแนะนำ) ส่วนชื่อฟังก์ชัน/ชื่อตัวแปรให้คงเป็นภาษาอังกฤษ";

// A stretch of page to drop, from the opening text through the closing text. `open` has no ">" so
// that a tag with attributes, such as "<script src=...>", matches too.
struct SkipRule {
  std::string_view open;
  std::string_view close;
  bool needs_boundary; // "<header>" is not "<head>", "<code-box>" not "<code>"
};
// All entries are lower case because they are compared with the lower-cased page.
constexpr std::array<SkipRule, 7> kSkips = {{
    {"<script", "</script>", true},
    {"<style", "</style>", true},
    {"<!--", "-->", false},
    {"<head", "</head>", true},
    {"<title", "</title>", true},
    {"<pre", "</pre>", true},
    {"<code", "</code>", true},
}};

// `at` is the index just past the tag name. The end of the text counts as an end of the name, so a
// page cut off right after "<head" still matches the rule.
bool tag_name_ends(std::string_view s, size_t at) {
  if (at >= s.size())
    return true;
  char c = s[at];
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

} // namespace

LangCode guess_language(std::string_view text,
                        const std::optional<std::filesystem::path>& project_dir,
                        const LangCode& locale) {
  // Counts are per character, not per word, so a single long English word can outweigh several Han
  // characters.
  size_t hangul = 0, kana = 0, han = 0, thai = 0, latin = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_scalar(text, i);
    if (is_hangul(c))
      ++hangul;
    else if (is_kana(c))
      ++kana;
    else if (is_han(c))
      ++han;
    else if (is_thai(c))
      ++thai;
    else if (c < 0x80 && is_latin(static_cast<char>(c)))
      ++latin;
  }
  // Any kana marks the Han characters as Japanese too. "猫のゲーム" has one Han and four kana, which
  // gives ja_score 5 and zh_score 0.
  size_t ja_score = kana > 0 ? kana + han : 0;
  size_t zh_score = kana == 0 ? han : 0;
  // At most one of the two scores is above zero, so this picks whichever reading applies.
  size_t cjk = std::max(ja_score, zh_score);
  size_t top = std::max(cjk, hangul);

  // One stray character is not enough for any script, and a tie with Latin letters goes to the
  // script, as in the next test.
  if (thai >= 2 && thai >= latin && thai >= top)
    return "th";
  if (top >= 2 && top >= latin) {
    // Comes before the Hangul test, so text with kana wins a tie against Hangul. top is at least 2
    // here, so a zero ja_score cannot match.
    if (ja_score == top)
      return "ja";
    // With no kana, a tie between Hangul and Han goes to Korean: two of each gives "ko".
    if (hangul >= cjk)
      return "ko";
    // Han alone does not tell Chinese from Japanese: a Japanese child may type only kanji.
    if (is(locale, "ja"))
      return "ja";
    return is(locale, "zh-TW") ? "zh-TW" : "zh-CN";
  }
  // English is considered only when the other scripts are nearly absent. "做个 game app" has two Han
  // against seven Latin letters, so it passes neither test and is left to .lang or the locale.
  if (top <= 1) {
    auto runs = latin_runs(text);
    // One-letter runs are not counted as words: "make a game" has two words, "make a red game"
    // three.
    size_t words = std::count_if(runs.begin(), runs.end(), [](auto r) { return r.size() >= 2; });
    // No locale is treated like a CJK one and so gets the stricter test, in line with the texts,
    // which also fall back to Chinese.
    bool cjk_locale =
        !locale || *locale == "ja" || *locale == "ko" || *locale == "zh-CN" || *locale == "zh-TW";
    // Outside the CJK locales two words are enough and no listed word is needed. With a CJK
    // locale, three words are required and at least one run must be in the list, so three unlisted
    // names alone do not switch the language.
    if (!cjk_locale) {
      if (words >= 2)
        return "en";
    } else if (words >= 3) {
      // Named so that the views from latin_runs stay valid throughout the loop.
      std::string lower = platform::to_lower_full(text);
      for (auto r : latin_runs(lower))
        if (in_list(kEnglishStopWords, r))
          return "en";
    }
  }
  if (project_dir) {
    if (auto content = read_lang_file(*project_dir)) {
      // Trimming lets a file that ends in a line feed match. Any content that is not exactly one
      // accepted code is ignored and the locale decides.
      std::string_view code = platform::trim_ws(*content);
      if (is_file_lang(code))
        return std::string(code);
    }
  }
  // Returned unchecked, so the result can be empty or a code that has no texts here.
  return locale;
}

// The results are views of static strings, valid for the life of the program. "zh-CN", unknown
// codes and no code all share the last return; a new language needs a branch in each of the three
// getters.
std::string_view language_directive(const LangCode& code) {
  if (is(code, "zh-TW"))
    return kDirectiveZhTw;
  if (is(code, "en"))
    return kDirectiveEn;
  if (is(code, "ja"))
    return kDirectiveJa;
  if (is(code, "ko"))
    return kDirectiveKo;
  if (is(code, "th"))
    return kDirectiveTh;
  return kDirectiveZhCn;
}

std::string_view ui_language_rule(const LangCode& code) {
  // Tested before the fallback, since "en" would otherwise receive the Chinese rule. The empty
  // view can be put in front of a message without changing it.
  if (is(code, "en"))
    return {};
  if (is(code, "zh-TW"))
    return kRuleZhTw;
  if (is(code, "ja"))
    return kRuleJa;
  if (is(code, "ko"))
    return kRuleKo;
  if (is(code, "th"))
    return kRuleTh;
  return kRuleZhCn;
}

std::string_view ui_language_fix_request(const LangCode& code) {
  if (is(code, "zh-TW"))
    return kFixZhTw;
  if (is(code, "ja"))
    return kFixJa;
  if (is(code, "ko"))
    return kFixKo;
  if (is(code, "th"))
    return kFixTh;
  return kFixZhCn;
}

// The first code written stays: once .lang exists, the exclusive create fails and the call does
// nothing, even if the language has changed since.
void remember_project_lang(const std::filesystem::path& project_dir, std::string_view code) {
  if (!is_file_lang(code))
    return;
  // O_EXCL | O_NOFOLLOW: an existing file, or a link of any kind, is never written through.
  int fd = ::open((project_dir / ".lang").c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  // Written without a line feed; guess_language trims what it reads, so both forms are understood.
  ssize_t n = ::write(fd, code.data(), code.size());
  (void)n;
  ::close(fd);
}

// Works in one pass over a lower-cased copy, which makes "<SCRIPT>" match the rules and gives
// output ready for the lower-case word list. Byte-wise copying keeps UTF-8 intact, because no byte
// of a multi-byte character equals "<" or a whitespace character tested here.
std::string visible_html_text(std::string_view html) {
  std::string page = platform::to_lower_full(html);
  std::string_view s = page;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const SkipRule* skip = nullptr;
    for (const auto& r : kSkips) {
      // Near the end of the page compare uses the shorter remainder, which then differs from
      // `open`, so no separate length check is needed.
      if (s.compare(i, r.open.size(), r.open) == 0 &&
          (!r.needs_boundary || tag_name_ends(s, i + r.open.size()))) {
        skip = &r;
        break;
      }
    }
    if (skip) {
      // The search starts at the opener itself, so "<!-->" ends as a comment at once. If the
      // closing text is missing, the rest of the page is dropped and the text gathered so far is
      // returned.
      size_t end = s.find(skip->close, i);
      if (end == std::string_view::npos)
        break;
      i = end + skip->close.size();
      continue;
    }
    char c = s[i];
    if (c == '<') {
      // A "<" that no ">" follows ends the scan in the same way.
      size_t gt = s.find('>', i);
      if (gt == std::string_view::npos)
        break;
      i = gt + 1;
      continue;
    }
    out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    ++i;
  }
  return out;
}

// Judges by two signs together: hardly any characters of the expected script, and enough English.
// The result is a diagnostic line, so having a value means "still English".
std::optional<std::string> count_english_ui_words(std::string_view text, const LangCode& code) {
  // Every code other than ko, ja and th is measured in Han characters, matching the fallback of
  // the text getters.
  auto in_target = [&](char32_t c) {
    if (is(code, "ko"))
      return is_hangul(c);
    if (is(code, "ja"))
      return is_kana(c) || (c >= 0x4E00 && c <= 0x9FFF);
    if (is(code, "th"))
      return is_thai(c);
    return is_han(c);
  };
  size_t target = 0;
  for (size_t i = 0; i < text.size();)
    if (in_target(next_scalar(text, i)))
      ++target;

  std::string lower = platform::to_lower_full(text);
  // Counts letters over the whole text, repeats included, while the two sets count distinct words;
  // "start start start" is one hit but fifteen letters.
  size_t letters = std::count_if(lower.begin(), lower.end(), is_latin);
  std::set<std::string_view> ui_hits, en_words; // std::set: sorted by bytes
  for (auto w : latin_runs(lower)) {
    if (in_list(kEnglishUiWords, w))
      ui_hits.insert(w);
    if (w.size() >= 2)
      en_words.insert(w);
  }
  // Four target characters are enough to accept a page. Otherwise two distinct interface words
  // with eight letters condemn it: "start save" has two hits and nine letters, while "yes no" has
  // only five letters and passes. Text with at most one such word needs twelve distinct words and
  // forty letters, which catches English prose.
  bool english = target <= 3 && ((ui_hits.size() >= 2 && letters >= 8) ||
                                 (ui_hits.size() <= 1 && en_words.size() >= 12 && letters >= 40));
  if (!english)
    return std::nullopt;
  // For "start save" and zh-CN this gives "target_chars=0 english_ui_words=[save,start]
  // distinct_en_words=2"; the sorted set keeps the word order stable.
  return fmt::format("target_chars={} english_ui_words=[{}] distinct_en_words={}", target,
                     fmt::join(ui_hits, ","), en_words.size());
}

// Counts scalar values, so a cut never splits a UTF-8 character. The mark comes on top of the n
// kept: "abcd" with n = 3 becomes "abc…", and with n = 4 it is returned unchanged.
std::string truncate_chars(std::string_view text, size_t n) {
  if (platform::scalar_count(text) <= n)
    return std::string(text);
  return std::string(platform::take_scalars(text, n)) + "…";
}

} // namespace pebblix::turn
