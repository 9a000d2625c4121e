#pragma once

namespace murla {

// The spoken language of a dictation: bokmål, nynorsk or English.
enum class Language { no, nn, en };

}  // namespace murla
