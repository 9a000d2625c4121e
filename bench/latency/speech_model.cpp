/*
 * Builds whisper.cpp model files of a catalogue shape at an exact byte size, with reproducible
 * random weights, and caches them under a key. speech_model first calls plan_model, which takes a
 * vocabulary from another model file and trims or pads it to fit the size. plan_model then writes
 * a header-only scratch file so whisper.cpp can tokenise the dictation, lays out the exact token
 * sequence the model must write, and hashes everything that shapes the bytes into a key. On a
 * cache miss write_model streams the header and then each tensor in tensors_of order. The token
 * embedding must come before the decoder's positional embedding, because steering reads the token
 * embedding's dequantised values.
 */
#include "speech_model.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <ggml.h>
#include <whisper.h>

namespace murla::bench {

namespace fs = std::filesystem;

namespace {

// Everything that changes the bytes of a file changes this recipe, and with it the cache key.
constexpr std::string_view recipe_version = "speech-model-2";
// Audio and text context lengths are written into the header and fix the positional embeddings'
// row counts; 201 is the bin count of a 400-point FFT (400 / 2 + 1).
constexpr int audio_ctx = 1500;
constexpr int text_ctx = 448;
constexpr int n_fft_bins = 201;
// ggml's q5_0 file type with its quantisation version, as whisper.cpp's quantize tool writes it.
constexpr std::int32_t ftype_q5_0 = GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + GGML_FTYPE_MOSTLY_Q5_0;
// Combined with each tensor name's hash, so each tensor draws its own stream.
constexpr std::uint64_t seed = 0x6d75726c61ULL;
constexpr float weight_std = 0.02f;
constexpr float bias_std = 0.01f;
constexpr float token_std = 0.05f;
// The steered positions' length against the layers' contributions to the residual stream (a few
// hundred at most): large enough that the final norm sees the target token's direction alone.
constexpr float steering = 1000.0f;
// whisper.cpp gives up a decoding whose last 32 tokens are more repetitive than this.
constexpr double entropy_threshold = 2.4;

// Storage types a tensor may have; each maps to one ggml type id when written.
enum class Kind { f32, f16, q5_0 };

// One tensor record: file_bytes counts the three int32 fields (dimension count, name length,
// type), 4 bytes per dimension, the name and the data, matching what write_model emits. For
// example, "encoder.ln_post.weight" at width 768 takes 12 + 4 + 22 + 3072 = 3110 bytes.
struct Tensor {
  std::string name;
  std::vector<std::int32_t> ne;  // ggml order: ne[0] is the row length
  Kind kind;
  std::int64_t elements() const {
    std::int64_t n = 1;
    for (auto d : ne) n *= d;
    return n;
  }
  std::uint64_t data_bytes() const {
    switch (kind) {
      case Kind::f32: return static_cast<std::uint64_t>(elements()) * 4;
      case Kind::f16: return static_cast<std::uint64_t>(elements()) * 2;
      // Rows are quantised independently, so the size is one q5_0 row times the row count; a
      // 768-wide row is 24 blocks of 32 values.
      case Kind::q5_0: return ggml_row_size(GGML_TYPE_Q5_0, ne[0]) * static_cast<std::uint64_t>(elements() / ne[0]);
    }
    // Reached only if kind holds a value outside the enumeration.
    return 0;
  }
  std::uint64_t file_bytes() const { return 12 + 4 * ne.size() + name.size() + data_bytes(); }
};

// The tensors whisper.cpp expects, typed as the hub's q5_0 files have them: 2-D weights
// quantised, convolutions in f16, positional embeddings, norms and biases in f32.
std::vector<Tensor> tensors_of(const ModelShape& s) {
  const int n = s.n_state;
  std::vector<Tensor> t;
  auto add = [&](std::string name, std::vector<std::int32_t> ne, Kind kind) {
    t.push_back({std::move(name), std::move(ne), kind});
  };
  add("encoder.positional_embedding", {n, audio_ctx}, Kind::f32);
  // Convolution kernels are 3 wide: ne[0] is the kernel width, then input channels, then output
  // channels.
  add("encoder.conv1.weight", {3, s.n_mels, n}, Kind::f16);
  add("encoder.conv1.bias", {1, n}, Kind::f32);
  add("encoder.conv2.weight", {3, n, n}, Kind::f16);
  add("encoder.conv2.bias", {1, n}, Kind::f32);
  add("encoder.ln_post.weight", {n}, Kind::f32);
  add("encoder.ln_post.bias", {n}, Kind::f32);
  // The key projection has no bias tensor, unlike query, value and out.
  auto attention = [&](const std::string& p) {
    add(p + "_ln.weight", {n}, Kind::f32);
    add(p + "_ln.bias", {n}, Kind::f32);
    add(p + ".query.weight", {n, n}, Kind::q5_0);
    add(p + ".query.bias", {n}, Kind::f32);
    add(p + ".key.weight", {n, n}, Kind::q5_0);
    add(p + ".value.weight", {n, n}, Kind::q5_0);
    add(p + ".value.bias", {n}, Kind::f32);
    add(p + ".out.weight", {n, n}, Kind::q5_0);
    add(p + ".out.bias", {n}, Kind::f32);
  };
  auto mlp = [&](const std::string& p) {
    add(p + "mlp_ln.weight", {n}, Kind::f32);
    add(p + "mlp_ln.bias", {n}, Kind::f32);
    // The MLP widens to 4 × n_state and narrows back.
    add(p + "mlp.0.weight", {n, 4 * n}, Kind::q5_0);
    add(p + "mlp.0.bias", {4 * n}, Kind::f32);
    add(p + "mlp.2.weight", {4 * n, n}, Kind::q5_0);
    add(p + "mlp.2.bias", {n}, Kind::f32);
  };
  for (int i = 0; i < s.n_layer; ++i) {
    const std::string p = fmt::format("encoder.blocks.{}.", i);
    mlp(p);
    attention(p + "attn");
  }
  // Must stay ahead of decoder.positional_embedding, since steering reads this tensor's
  // dequantised rows.
  add("decoder.token_embedding.weight", {n, s.n_vocab}, Kind::q5_0);
  add("decoder.positional_embedding", {n, text_ctx}, Kind::f32);
  add("decoder.ln.weight", {n}, Kind::f32);
  add("decoder.ln.bias", {n}, Kind::f32);
  for (int i = 0; i < s.n_layer; ++i) {
    const std::string p = fmt::format("decoder.blocks.{}.", i);
    mlp(p);
    attention(p + "attn");
    // Decoder blocks add cross-attention over the encoder output on top of the encoder block's
    // layout.
    attention(p + "cross_attn");
  }
  return t;
}

// Walks whisper.cpp's file layout: a 4-byte magic, 11 int32 hyperparameters, the mel filter
// dimensions and their floats, then the word count and length-prefixed words. A missing or short
// file yields too few bytes, so i32 throws rather than reading past the end.
std::vector<std::string> read_vocabulary(const fs::path& model) {
  std::ifstream in(model, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto i32 = [&](std::size_t at) {
    if (at + 4 > bytes.size()) throw std::runtime_error("the vocabulary model is cut short");
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  std::size_t at = 4 + 11 * 4;
  // Skips the filter matrix using the dimensions stored in the file; at 80 mels × 201 bins that is
  // 8 + 64320 bytes.
  at += 8 + static_cast<std::size_t>(i32(at)) * static_cast<std::size_t>(i32(at + 4)) * 4;
  const std::int32_t count = i32(at);
  at += 4;
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const auto len = static_cast<std::uint32_t>(i32(at));
    if (at + 4 + len > bytes.size()) throw std::runtime_error("the vocabulary model is cut short");
    words.emplace_back(bytes, at + 4, len);
    at += 4 + len;
  }
  return words;
}

// A count field plus a 4-byte length per word; {"a", "bc"} takes 4 + 5 + 6 = 15 bytes.
std::uint64_t vocabulary_bytes(const std::vector<std::string>& words) {
  std::uint64_t n = 4;
  for (const auto& w : words) n += 4 + w.size();
  return n;
}

// Stream errors from individual writes are not checked; finish flushes and checks the stream state
// once, so it must be called before the file is relied on.
class Writer {
public:
  explicit Writer(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
  }
  void i32(std::int32_t v) { bytes(&v, 4); }
  void bytes(const void* data, std::size_t n) { out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n)); }
  void finish() {
    out_.flush();
    if (!out_) throw std::runtime_error("writing the model failed");
  }

private:
  std::ofstream out_;
};

void write_head(Writer& w, const ModelShape& s, const std::vector<std::string>& words) {
  w.i32(static_cast<std::int32_t>(GGML_FILE_MAGIC));
  // Eleven hyperparameters in whisper.cpp's order, audio side then text side; read_vocabulary
  // skips exactly these 4 + 11 × 4 bytes.
  for (int v : {s.n_vocab, audio_ctx, s.n_state, s.n_head, s.n_layer, text_ctx, s.n_state, s.n_head, s.n_layer,
                s.n_mels, ftype_q5_0})
    w.i32(v);
  w.i32(s.n_mels);
  w.i32(n_fft_bins);
  const std::vector<float> filters = mel_filters(s.n_mels);
  w.bytes(filters.data(), filters.size() * sizeof(float));
  w.i32(static_cast<std::int32_t>(words.size()));
  for (const auto& word : words) {
    w.i32(static_cast<std::int32_t>(word.size()));
    w.bytes(word.data(), word.size());
  }
}

// The hub files' vocabulary is not at hand; the one we have is a few kilobytes longer. Its rarest
// words (the end of the list) go until the file fits, and one word of NUL bytes takes up the rest,
// so the file has the catalogue's exact size, which the engine start-up insists on.
std::vector<std::string> fitted_vocabulary(std::vector<std::string> words, std::uint64_t others, std::uint64_t size,
                                           std::uint64_t& dropped) {
  dropped = 0;
  auto total = [&] { return others + vocabulary_bytes(words); };
  if (total() + 4 > size) {
    while (!words.empty() && total() + 4 > size) {
      words.pop_back();
      ++dropped;
    }
  }
  if (total() + 4 > size) throw std::runtime_error("the model is larger than its catalogue size");
  words.emplace_back(size - total() - 4, '\0');
  return words;
}

// 64-bit integer mixer: adds a constant and then runs xor-shift-multiply rounds, so consecutive
// inputs give unrelated outputs.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a over the bytes; the h parameter lets calls be chained across several strings.
std::uint64_t fnv(std::string_view text, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Uniform values with standard deviation `std`, the same for the same tensor and index.
void fill_random(std::span<float> out, std::uint64_t stream, float std, std::int64_t first) {
  const float half_width = std * std::sqrt(3.0f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t r = mix(stream ^ mix(static_cast<std::uint64_t>(first) + i));
    // The top 24 bits fit a float's mantissa exactly, so the result never rounds up to 1.
    const float unit = static_cast<float>(r >> 40) / static_cast<float>(1ULL << 24);  // [0, 1)
    out[i] = (2.0f * unit - 1.0f) * half_width;
  }
}

// Uses between 1 and 8 threads (a hardware_concurrency of 0 clamps to 1). Ranges are contiguous
// and disjoint; 1500 rows on 8 threads give seven ranges of 188 rows and one of 184. Zero rows
// start no thread.
void parallel_rows(std::int64_t rows, const std::function<void(std::int64_t, std::int64_t)>& work) {
  const std::int64_t n = std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::int64_t per = (rows + n - 1) / n;
  std::vector<std::thread> threads;
  for (std::int64_t first = 0; first < rows; first += per)
    threads.emplace_back(work, first, std::min(rows, first + per));
  for (auto& t : threads) t.join();
}

struct Plan {
  ModelShape shape;
  std::vector<std::string> words;
  std::uint64_t dropped = 0;
  // Index of the decoder input position whose output is the first written token.
  int first_position = 0;                  // where the first written token is predicted
  std::vector<whisper_token> written;      // what the model writes from there on
  int eot = 0;
  int tokens_per_unit = 0;
  std::string key;
};

// whisper.cpp's own check that sends a decoding to the next temperature, for every place where
// the decoding may end (the end of each spoken unit).
void check_not_repetitive(const std::vector<whisper_token>& written, int beg) {
  for (std::size_t end = 1; end <= written.size(); ++end) {
    if (written[end - 1] <= beg || end <= 32) continue;
    std::map<whisper_token, int> counts;
    for (std::size_t i = end - 32; i < end; ++i) counts[written[i]]++;
    double entropy = 0;
    for (auto [token, count] : counts) {
      const double p = count / 32.0;
      entropy -= p * std::log(p);
    }
    if (entropy < entropy_threshold)
      throw std::runtime_error("the sentence is too repetitive: the recogniser would fall back to sampling");
  }
}

// Tokenises with exactly the vocabulary the file will carry: a file of the model's header and
// vocabulary alone loads as an empty model.
Plan plan_model(const ModelShape& shape, std::uint64_t size, const Dictation& d, const fs::path& vocabulary_model,
                const fs::path& scratch) {
  Plan plan;
  plan.shape = shape;
  std::uint64_t others = 48 + 8 + static_cast<std::uint64_t>(shape.n_mels) * n_fft_bins * 4;
  for (const auto& t : tensors_of(shape)) others += t.file_bytes();
  const std::vector<std::string> source = read_vocabulary(vocabulary_model);
  plan.words = fitted_vocabulary(source, others, size, plan.dropped);

  {
    Writer w(scratch);
    write_head(w, shape, plan.words);
    w.finish();
  }
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(scratch.c_str(), params);
  // The scratch file is removed right after loading is attempted, whether loading succeeded or
  // not.
  fs::remove(scratch);
  if (!ctx) throw std::runtime_error("whisper.cpp refused the model's header");
  auto tokenize = [&](const std::string& text) {
    // Tokenisation is capped at 1024 tokens; whisper_tokenize returns a negative count when the
    // text needs more.
    std::vector<whisper_token> tokens(1024);
    const int n = whisper_tokenize(ctx, text.c_str(), tokens.data(), static_cast<int>(tokens.size()));
    if (n < 0) throw std::runtime_error("text too long to tokenise");
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
  };
  const auto prompt = tokenize(d.prompt);
  const auto sentence = tokenize(" " + d.sentence);
  const whisper_token beg = whisper_token_beg(ctx);
  plan.eot = whisper_token_eot(ctx);
  whisper_free(ctx);

  // The decoder's input: previous-text marker, the prompt, start of transcript, language, task.
  plan.first_position = 1 + static_cast<int>(prompt.size()) + 3 - 1;
  plan.written.push_back(beg);  // <|0.00|>
  // With 2-second units, step is 100 and unit u ends at timestamp beg + 100u.
  const int step = d.unit_seconds * 50;  // timestamps count 20 ms
  for (int u = 1; u <= d.units; ++u) {
    plan.written.insert(plan.written.end(), sentence.begin(), sentence.end());
    plan.written.push_back(beg + u * step);
    // Between units the end timestamp is repeated as the next unit's start. Two units give beg,
    // sentence, beg+100, beg+100, sentence, beg+200, eot.
    if (u < d.units) plan.written.push_back(beg + u * step);
  }
  plan.written.push_back(plan.eot);
  // Every steered position must fit within the 448 text positions.
  if (plan.first_position + static_cast<int>(plan.written.size()) > text_ctx)
    throw std::runtime_error("the dictation is longer than the decoder's context");
  check_not_repetitive(plan.written, beg);
  plan.tokens_per_unit = static_cast<int>(sentence.size());

  // The key covers the recipe version, the macro's value, the shape, the size, every generation
  // constant, the first position and each written token.
  std::string recipe = fmt::format("{}|{}|{}|{} {} {} {} {}|{}|{}|{}|{}|{}|{}|{}", recipe_version,
                                   MURLA_WHISPER_INTEGRITY, shape.size, shape.n_vocab, shape.n_state, shape.n_head,
                                   shape.n_layer, shape.n_mels, size, seed, weight_std, bias_std, token_std, steering,
                                   plan.first_position);
  for (auto t : plan.written) recipe += fmt::format(",{}", t);
  std::uint64_t words_hash = 0xcbf29ce484222325ULL;
  // Hashing "|" before each word keeps word boundaries in the key, so {"ab", "c"} and {"a", "bc"}
  // differ.
  for (const auto& w : plan.words) words_hash = fnv(w, fnv("|", words_hash));
  plan.key = fmt::format("{:016x}", fnv(recipe, words_hash));
  return plan;
}

// Matches "_ln", "mlp_ln" and "decoder.ln" weights as well as ln_post; norms get weight 1 and bias
// 0.
bool is_norm_weight(std::string_view name) {
  return name.ends_with("ln.weight") || name.ends_with("ln_post.weight");
}
bool is_norm_bias(std::string_view name) { return name.ends_with("ln.bias") || name.ends_with("ln_post.bias"); }

void write_model(const Plan& plan, const fs::path& path) {
  const ModelShape& s = plan.shape;
  Writer w(path);
  write_head(w, s, plan.words);
  // Must run before ggml_quantize_chunk is used for q5_0.
  ggml_quantize_init(GGML_TYPE_Q5_0);
  const auto* q5 = ggml_get_type_traits(GGML_TYPE_Q5_0);

  std::vector<float> values;
  std::vector<std::uint8_t> data;
  // Filled when the token embedding is reached; tensors_of places that tensor before the
  // positional embedding that reads it.
  std::vector<float> steered;  // the target tokens' embeddings, as the decoder will read them
  for (const Tensor& t : tensors_of(s)) {
    const std::int64_t row = t.ne[0];
    const std::int64_t rows = t.elements() / row;
    values.resize(static_cast<std::size_t>(t.elements()));
    const std::uint64_t stream = mix(seed ^ fnv(t.name));
    const bool steer = t.name == "decoder.positional_embedding";
    // Rows of decoder.positional_embedding get ordinary random weights here, and steering then
    // overwrites the rows from first_position on.
    parallel_rows(rows, [&](std::int64_t first, std::int64_t last) {
      std::span<float> part(values.data() + first * row, static_cast<std::size_t>((last - first) * row));
      if (is_norm_weight(t.name)) std::fill(part.begin(), part.end(), 1.0f);
      else if (is_norm_bias(t.name)) std::fill(part.begin(), part.end(), 0.0f);
      else if (t.name.ends_with(".bias")) fill_random(part, stream, bias_std, first * row);
      else if (t.name == "decoder.token_embedding.weight") fill_random(part, stream, token_std, first * row);
      else fill_random(part, stream, weight_std, first * row);
    });
    // Position p's row becomes the embedding of written[p − first_position], or of eot beyond the
    // sequence, rescaled to length 1000. At width 768 with token_std 0.05 an embedding's length is
    // about √(768 × 0.0025) ≈ 1.39, so the scale is roughly 720.
    if (steer) {
      for (int p = plan.first_position; p < text_ctx; ++p) {
        const std::size_t i = static_cast<std::size_t>(p - plan.first_position);
        const whisper_token target = i < plan.written.size() ? plan.written[i] : plan.eot;
        // Uses the dequantised rows, the exact values the decoder will read, so q5_0 rounding
        // cannot move the target direction.
        const float* e = steered.data() + static_cast<std::size_t>(target) * static_cast<std::size_t>(row);
        double norm = 0;
        for (std::int64_t k = 0; k < row; ++k) norm += double(e[k]) * e[k];
        const float scale = steering / static_cast<float>(std::sqrt(norm));
        for (std::int64_t k = 0; k < row; ++k) values[static_cast<std::size_t>(p * row + k)] = e[k] * scale;
      }
    }

    // Record header in the layout file_bytes counts: dimension count, name length, type,
    // dimensions, name, then data.
    w.i32(static_cast<std::int32_t>(t.ne.size()));
    w.i32(static_cast<std::int32_t>(t.name.size()));
    w.i32(t.kind == Kind::f32 ? GGML_TYPE_F32 : t.kind == Kind::f16 ? GGML_TYPE_F16 : GGML_TYPE_Q5_0);
    for (auto d : t.ne) w.i32(d);
    w.bytes(t.name.data(), t.name.size());
    switch (t.kind) {
      case Kind::f32: w.bytes(values.data(), values.size() * sizeof(float)); break;
      case Kind::f16: {
        data.resize(values.size() * sizeof(ggml_fp16_t));
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(data.data()), t.elements());
        w.bytes(data.data(), data.size());
        break;
      }
      case Kind::q5_0: {
        const std::size_t row_bytes = ggml_row_size(GGML_TYPE_Q5_0, row);
        data.resize(row_bytes * static_cast<std::size_t>(rows));
        parallel_rows(rows, [&](std::int64_t first, std::int64_t last) {
          // Each thread quantises its own rows; ggml places the output by the start element first
          // × row. No importance matrix is given.
          ggml_quantize_chunk(GGML_TYPE_Q5_0, values.data(), data.data(), first * row, last - first, row, nullptr);
        });
        w.bytes(data.data(), data.size());
        if (t.name == "decoder.token_embedding.weight") {
          steered.resize(values.size());
          // Dequantises the whole token embedding for steering.
          q5->to_float(data.data(), steered.data(), t.elements());
        }
        break;
      }
    }
  }
  w.finish();
}

}  // namespace

// Fields are size, n_vocab, n_state, n_head, n_layer, n_mels; the list is built once on first
// call.
const std::vector<ModelShape>& catalogue_shapes() {
  // nb-whisper small and medium keep whisper small's and medium's shapes; large is whisper
  // large-v3's (128 mel filters, one more vocabulary entry).
  static const std::vector<ModelShape> shapes = {
      {"small", 51865, 768, 12, 12, 80},
      {"medium", 51865, 1024, 16, 24, 80},
      {"large", 51866, 1280, 20, 32, 128},
  };
  return shapes;
}

// Uses the Slaney mel scale: linear at 200/3 Hz per mel up to 1000 Hz (mel 15), then logarithmic
// with step ln 6.4 / 27. The top, 8000 Hz, is mel 15 + ln 8 / 0.06875 ≈ 45.25.
std::vector<float> mel_filters(int n_mels) {
  constexpr double sample_rate = 16000, f_sp = 200.0 / 3, min_log_hz = 1000, min_log_mel = min_log_hz / f_sp;
  const double log_step = std::log(6.4) / 27.0;
  auto hz_to_mel = [&](double f) { return f < min_log_hz ? f / f_sp : min_log_mel + std::log(f / min_log_hz) / log_step; };
  auto mel_to_hz = [&](double m) { return m < min_log_mel ? m * f_sp : min_log_hz * std::exp(log_step * (m - min_log_mel)); };
  // n_mels + 2 points evenly spaced in mel from 0 to the top give each filter its lower edge, peak
  // and upper edge.
  std::vector<double> points(static_cast<std::size_t>(n_mels) + 2);
  const double top = hz_to_mel(sample_rate / 2);
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(points.size() - 1));
  std::vector<float> out(static_cast<std::size_t>(n_mels) * n_fft_bins);
  for (int m = 0; m < n_mels; ++m) {
    const double lo = points[m], mid = points[m + 1], hi = points[m + 2];
    // Scaling by 2 / (hi − lo) gives every triangle the same area.
    const double norm = 2.0 / (hi - lo);
    for (int k = 0; k < n_fft_bins; ++k) {
      // Bin k sits at 8000 · k / 200 = 40k Hz.
      const double f = sample_rate / 2 * k / (n_fft_bins - 1);
      const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      out[static_cast<std::size_t>(m) * n_fft_bins + k] = static_cast<float>(w * norm);
    }
  }
  return out;
}

// The size at which nothing is dropped and the padding word is empty: its 4-byte length prefix is
// the final + 4.
std::uint64_t natural_size(const ModelShape& shape, const fs::path& vocabulary_model) {
  std::uint64_t others = 48 + 8 + static_cast<std::uint64_t>(shape.n_mels) * n_fft_bins * 4;
  for (const auto& t : tensors_of(shape)) others += t.file_bytes();
  return others + vocabulary_bytes(read_vocabulary(vocabulary_model)) + 4;
}

MadeModel speech_model(const ModelShape& shape, std::uint64_t size, const Dictation& dictation,
                       const fs::path& vocabulary_model, const fs::path& cache_dir) {
  fs::create_directories(cache_dir);
  // The process id keeps concurrent runs from sharing a scratch file.
  const std::string scratch_name = fmt::format("speech-{}-{}.head", shape.size, ::getpid());
  // Planning always runs, even on a cache hit, because the key depends on the tokenised dictation.
  const Plan plan = plan_model(shape, size, dictation, vocabulary_model, cache_dir / scratch_name);
  MadeModel made;
  made.file = cache_dir / fmt::format("speech-{}-{}.bin", shape.size, plan.key);
  made.vocabulary_trim = plan.dropped;
  made.tokens_per_unit = plan.tokens_per_unit;
  std::error_code ec;
  // A missing file sets ec, so only an existing file of the exact size counts as a hit.
  if (fs::file_size(made.file, ec) == size && !ec) {
    made.cached = true;
    return made;
  }
  const auto started = std::chrono::steady_clock::now();
  // Writing to a per-process .part file and then renaming means the cached .bin name only ever
  // holds a file that passed the size check.
  const fs::path part = cache_dir / fmt::format("speech-{}-{}.part{}", shape.size, plan.key, ::getpid());
  write_model(plan, part);
  if (fs::file_size(part) != size) {
    fs::remove(part);
    throw std::runtime_error(fmt::format("the {} model came out at the wrong size", shape.size));
  }
  fs::rename(part, made.file);
  // Files of an older recipe for this size are of no further use, nor halves left by a run that
  // was stopped (their maker is gone).
  for (const auto& entry : fs::directory_iterator(cache_dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(fmt::format("speech-{}-", shape.size))) continue;
    const auto part = name.rfind(".part");
    // The text after ".part" is a process id; kill with signal 0 only probes, and a non-zero
    // result is treated as a process that has gone.
    const bool stale_part = part != std::string::npos && ::kill(std::atoi(name.c_str() + part + 5), 0) != 0;
    if ((entry.path() != made.file && name.ends_with(".bin")) || stale_part) fs::remove(entry.path(), ec);
  }
  // Counts the time to make, check and rename the file and to clear out old ones, not the
  // planning; a cache hit leaves it at 0.
  made.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return made;
}

}  // namespace murla::bench
