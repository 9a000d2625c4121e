/*
 * Builds whisper's initial prompt: a sentence naming the language's written standard, followed by
 * the user's vocabulary as a comma-separated list.
 */
#include <string>

#include "murla/engine/whisper_transcriber.hpp"

namespace murla::speech {

std::string_view language_code(Language language) {
  switch (language) {
    case Language::nn: return "nn";
    case Language::en: return "en";
    case Language::no: break;
  }
  // Language::no, and any value not handled above, gets the bokmål code and prompt.
  return "no";
}

namespace {

std::string_view base_prompt(Language language) {
  switch (language) {
    case Language::nn: return "Dette er diktert tekst på norsk, med dialekt, skriven på korrekt nynorsk.";
    case Language::en: return "This is dictated text, written in correct English.";
    case Language::no: break;
  }
  return "Dette er diktert tekst på norsk, med dialekt, skrevet på korrekt bokmål.";
}

}  // namespace

std::string initial_prompt(Language language, std::span<const std::string> vocabulary) {
  std::string terms;
  bool any = false;
  for (const auto& term : vocabulary) {
    std::string clean;
    clean.reserve(term.size());
    for (char c : term)
      if (c != '\0') clean.push_back(c);
    // NUL characters are stripped, so {"Oslo", "\0", "K\0B"} gives " Ord: Oslo, KB."
    if (clean.empty() && !term.empty()) continue;  // nothing but NULs
    if (any) terms += ", ";
    terms += clean;
    any = true;
  }
  std::string prompt(base_prompt(language));
  // With no terms, the prompt is just the base sentence.
  if (any) {
    prompt += " Ord: ";
    prompt += terms;
    prompt += '.';
  }
  return prompt;
}

}  // namespace murla::speech
