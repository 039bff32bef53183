/*
 * Turns a turn's raw inputs into prompt text by plain concatenation. The block builders return an
 * empty string when there is nothing to say and otherwise bring their own line breaks, so the two
 * assemblers join blocks without testing them. No state is kept between calls; the caller passes
 * each block on to the assembler.
 */
#include "turn/agent_prompt.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace pebblix::turn {
namespace {

// Counts single messages, not exchanges: six make the 3 rounds that the block's heading tells the
// model, so change both together.
constexpr size_t kDialogueTurns = 6;
constexpr size_t kDialogueChars = 600;
constexpr std::string_view kChatCompletions = "/chat/completions";

} // namespace

std::string attachment_note(const std::optional<std::string>& attachment_path) {
  if (!attachment_path || attachment_path->empty())
    return {};
  return "\n\n【孩子还附了一张图】\n图在: " + *attachment_path +
         "\n用法建议:\n- 这是孩子手绘草图或截图\n- 可以 copy 到项目里 (eg cp 命令 / write_file "
         "复制) 当 background.png / hero.png 用\n- 如果你有 image_ocr 工具且看上去有文字, "
         "可以试试读\n- 多模态 vision 暂时上游模型不支持, 你看不到图内容; 但孩子在文字里会告诉你"
         "想做啥, 你按文字 + 图当资源走就行\n";
}

std::string recent_dialogue_block(const std::optional<std::vector<ChatTurn>>& history) {
  if (!history || history->empty())
    return {};
  std::string out =
      "\n\n【最近的对话】(你已经跟孩子聊到这里 — 用这些理解孩子的代词「这个/那些/你说的/你建议的」"
      "指什么. 这只是最近 3 轮的 snippet, 更早的话题走 [RECALL] 拿)\n";
  // The min keeps the unsigned subtraction from wrapping: 10 messages start at index 4, 2 messages
  // at 0.
  size_t from = history->size() - std::min(history->size(), kDialogueTurns);
  for (size_t i = from; i < history->size(); ++i) {
    const ChatTurn& t = (*history)[i];
    out += t.role == "user" ? "孩子" : "你";
    out += ": ";
    // Measured in scalars, not bytes, so a cut never splits a multi-byte character.
    if (platform::scalar_count(t.content) > kDialogueChars) {
      out += platform::take_scalars(t.content, kDialogueChars);
      out += "…(后面省略)";
    } else {
      out += t.content;
    }
    out += "\n";
  }
  return out;
}

std::string vault_block(std::string_view vault_text) {
  std::string_view trimmed = platform::trim_ws(vault_text);
  if (trimmed.empty())
    return {};
  // Only the trimmed vault text is neutralized; the frame's own tags are added around it
  // afterwards.
  return "\n\n<user_secure>\n你已经记下的关于这个孩子的敏感信息 (姓名/家庭/学校/联系方式). "
         "这些只在跟孩子聊或做作品时**用**, 别主动复述, 别在聊天里展示给旁人看 — 只在孩子明确要 "
         "/ 作品需要时引用 (eg 做给妈妈的贺卡可以写她名字).\n" +
         works::neutralize_prompt_tags(trimmed) + "\n</user_secure>";
}

std::string agent_base_url(std::string_view relay_url) {
  // The match is exact: "/v1/chat/completions" gives "/v1", but with a trailing slash it comes
  // back unchanged.
  if (relay_url.size() > kChatCompletions.size() - 1 && relay_url.ends_with(kChatCompletions))
    return std::string(relay_url.substr(0, relay_url.size() - kChatCompletions.size()));
  return std::string(relay_url);
}

// memory_budget measures this result with the memory block emptied, so text added here
// automatically shrinks the room left for memory.
std::string assemble_system_prompt(const SystemPromptParts& p) {
  std::string out;
  out.reserve(agent_persona.size() + pin_hint.size() + p.language.size() + p.memory.size() +
              p.vault.size() + p.recent_works.size() + p.project_reviews.size() +
              p.pending_todos.size() + p.recall.size() + p.greeting.size() + 256);
  out += agent_persona;
  out += pin_hint;
  out += "\n\n你的工作根是: ";
  out += p.root.string();
  out += p.language;
  out += p.memory;
  out += p.vault;
  out += p.recent_works;
  out += p.project_reviews;
  out += p.pending_todos;
  out += p.recall;
  out += p.greeting;
  return out;
}

std::string assemble_user_message(const LangCode& lang, std::string_view recent_dialogue,
                                  std::string_view prompt, std::string_view attachment_note) {
  std::string out(ui_language_rule(lang));
  out += recent_dialogue;
  // A dialogue block ends in a newline, which puts this heading on its own line.
  out += "【孩子这次说】\n";
  out += prompt;
  out += attachment_note;
  return out;
}

} // namespace pebblix::turn
