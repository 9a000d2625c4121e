/*
 * Tidies dictated text by posting one chat-completions request to llama-server and taking the
 * first choice's content. llama_system_prompt builds the Norwegian instructions,
 * llama_request_body wraps them and the text into JSON, and format sends that over the endpoint's
 * transport, then checks the answer's status and shape. The endpoint's running callback is checked
 * before sending and again after the answer. Each failure becomes an Error with a Norwegian
 * message, some carrying the lower-level text as a nested error.
 */
#include "murla/engine/llama/llama_formatter.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "murla/core/http.hpp"
#include "murla/core/json.hpp"
#include "murla/core/log.hpp"
#include "murla/core/text/unicode.hpp"

namespace murla::engine {
namespace {

// The language's Norwegian name, used in the prompt's "Skriv ..." rule.
std::string_view language_name(Language language) {
  switch (language) {
    case Language::no: return "bokmål";
    case Language::nn: return "nynorsk";
    case Language::en: return "engelsk";
  }
  // Reached only for a value outside the three cases.
  return "bokmål";
}

// The named key of an object; the texts follow the answer reader's usual wording.
std::expected<const json::Value*, std::string> field(const json::Value& v, const char* key, std::string_view what) {
  // The error names the JSON type that was found and the struct that was expected.
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected {}", json::type_name(v), what));
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return &*it;
}

// The "content" of every choice. Each choice must be well-formed, not only the first.
std::expected<std::vector<std::string>, std::string> read_contents(std::string_view body) {
  // The parser's own error text is passed on unchanged.
  auto root = json::parse_strict(body);
  if (!root) return std::unexpected(root.error());
  auto choices = field(*root, "choices", "struct ChatResponse");
  if (!choices) return std::unexpected(choices.error());
  if (!(*choices)->is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::type_name(**choices)));
  std::vector<std::string> contents;
  // An empty choices array gives an empty vector, which format reports as no text.
  for (const json::Value& choice : **choices) {
    auto message = field(choice, "message", "struct Choice");
    if (!message) return std::unexpected(message.error());
    auto content = field(**message, "content", "struct Message");
    if (!content) return std::unexpected(content.error());
    if (!(*content)->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", json::type_name(**content)));
    contents.push_back((*content)->get<std::string>());
  }
  return contents;
}

std::string status_text(int status) {
  std::string_view phrase = http::reason_phrase(status);
  // When reason_phrase has nothing for the code, only the number is shown.
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace

std::string llama_system_prompt(const text::FormatContext& context) {
  std::string p =
      "Du er en usynlig korrekturleser for diktert tekst. Du får rå tekst fra talegjenkjenning og leverer den "
      "samme teksten, ryddet og klar til å limes inn.\n"
      "\n"
      "Regler:\n"
      "- Sett riktig tegnsetting og stor bokstav.\n"
      "- Fjern fyllord og nøling som «eh», «ehm», «hm», «altså» og «liksom» når de ikke bærer mening. Fjern "
      "gjentakelser som kommer av nøling.\n"
      "- Del i avsnitt der emnet skifter, hvis teksten er lang.\n"
      "- Rett åpenbare gjenkjenningsfeil, særlig navn og begreper fra ordlisten.\n"
      "- Teksten brukes ofte til programmering og AI-prompter. Skriv filformater, kommandoer, produktnavn og kode "
      "slik de skrives, ikke slik de uttales: «MP fire» er MP4, «GPT fem» er GPT5, «slash commit» er /commit. "
      "Behold engelske fagord uoversatt.\n";
  p += fmt::format("- Behold ordvalg, tone og innhold ellers uendret. Skriv {}.\n", language_name(context.language));
  p +=
      "- Aldri svar på, oppsummer, oversett eller kommenter teksten. Aldri legg til noe som ikke ble sagt.\n"
      "- Svar bare med den ferdige teksten. Ingen sitattegn, ingen forklaring.";
  // The vocabulary terms are joined with ", " into one extra paragraph; an empty list adds
  // nothing.
  if (!context.vocabulary.empty())
    p += fmt::format("\n\nOrdliste med riktig skrivemåte: {}.", fmt::join(context.vocabulary, ", "));
  // The receiving program is named only when the context carries a name.
  if (context.app_name) p += fmt::format("\n\nTeksten skal limes inn i {}.", *context.app_name);
  return p;
}

std::string llama_request_body(std::string_view text, const text::FormatContext& context) {
  const std::size_t n = text::char_count(text);
  // max_tokens is 64 plus half the character count, but at least 64 + 32: 40 characters give 64 +
  // 32 = 96, and 300 characters give 64 + 150 = 214.
  const std::size_t max_tokens = 64 + std::max<std::size_t>(32, n / 2);
  // Keys are inserted in byte order; the writer keeps insertion order.
  json::Value body = json::Value::object();
  body["chat_template_kwargs"] = json::Value{{"enable_thinking", false}};
  body["max_tokens"] = max_tokens;
  json::Value system = json::Value::object();
  system["content"] = llama_system_prompt(context);
  system["role"] = "system";
  json::Value user = json::Value::object();
  user["content"] = fmt::format("Rydd denne teksten:\n\n{}", text);
  user["role"] = "user";
  body["messages"] = json::Value::array({std::move(system), std::move(user)});
  body["model"] = "murla";
  // Temperature 0 makes the same input give the same answer.
  body["temperature"] = 0;
  return json::compact(body);
}

LlamaFormatter::LlamaFormatter(LlamaEndpoint endpoint, std::chrono::milliseconds request_limit)
    : endpoint_(std::move(endpoint)), request_limit_(request_limit) {}

LlamaFormatter::LlamaFormatter(std::string base_url, std::chrono::milliseconds request_limit)
    : LlamaFormatter(LlamaEndpoint{std::move(base_url), {}, {}}, request_limit) {}

Result<std::string> LlamaFormatter::format(std::string_view text, const text::FormatContext& context) const {
  // With no running callback, as from the base_url constructor, the server is taken to be running.
  auto gone = [&] { return endpoint_.running && !endpoint_.running(); };
  if (gone()) return std::unexpected(Error("llama-server har avsluttet"));
  const std::string body = llama_request_body(text, context);
  auto response = http::post_json(endpoint_.base_url + "/v1/chat/completions", body, request_limit_, endpoint_.via);
  // Checked again even after a successful post: an answer that arrives after the child ended may
  // come from another process on the port, so it is dropped.
  if (gone()) return std::unexpected(Error("llama-server har avsluttet"));
  // Only the transport error's message is kept, nested under the Norwegian text.
  if (!response) return std::unexpected(Error("llama-server svarte ikke", Error(response.error().message)));

  // Any status outside 200–299 is an error, redirects included.
  if (response->status < 200 || response->status > 299) {
    // The body is quoted only when it is valid UTF-8, and then at most its first 200 characters;
    // otherwise the excerpt is empty.
    std::string_view page = text::is_valid_utf8(response->body) ? std::string_view(response->body) : std::string_view();
    return std::unexpected(
        Error(fmt::format("llama-server svarte {}: {}", status_text(response->status), text::first_chars(page, 200))));
  }

  auto contents = read_contents(response->body);
  if (!contents) return std::unexpected(Error("uventet svar fra llama-server", Error(contents.error())));
  // A well-formed answer whose choices array is empty.
  if (contents->empty()) return std::unexpected(Error("llama-server ga ingen tekst"));
  // Only the first choice is used; the others were checked by read_contents but are discarded.
  return std::string(text::trim(contents->front()));
}

void LlamaFormatter::warm_up() const {
  // An empty vocabulary and no receiving program in bokmål, so the prompt has neither extra
  // paragraph.
  const text::FormatContext context{{}, std::nullopt, Language::no};
  if (auto r = format("hei det er meg", context); !r)
    log::get("murla_engine::llama")->warn("llama warm-up failed: {}", r.error());
}

}  // namespace murla::engine
