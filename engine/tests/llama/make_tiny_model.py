#!/usr/bin/python3
"""Writes a tiny llama-architecture GGUF model that always answers a chat with one fixed reply.

Usage: make_tiny_model.py OUT.gguf [REPLY]   (needs llama.cpp's gguf-py on PYTHONPATH and numpy)

Every weight that mixes positions or tokens is zero (attention output, feed-forward down), and
the embeddings are one-hot, so the next token depends only on the last one. The output matrix
chains the tokens: the line break that ends "<|im_start|>assistant\\n" leads to the reply's first
piece, each piece to the next, the last to <|im_end|>, and every other token to <|im_end|>. With
greedy sampling the server answers exactly REPLY and stops. The file is the same on every run.
"""

import re
import sys

import numpy as np
import gguf

WIDTH = 64
HEADS = 4
FEED_FORWARD = 128
CONTEXT = 4096
SPACE = "\u2581"  # SentencePiece's word boundary


def reply_pieces(reply: str) -> list[str]:
    if not reply or reply != reply.strip() or "  " in reply or "\n" in reply:
        raise SystemExit("the reply must be one line without leading, trailing or doubled spaces")
    pieces = [p.replace(" ", SPACE) for p in re.findall(r" ?\w+| ?[^\w\s]", reply)]
    if "".join(pieces).replace(SPACE, " ") != reply:
        raise SystemExit("the reply does not split into pieces")
    if len(set(pieces)) != len(pieces):
        raise SystemExit("a piece repeats in the reply; the model can only follow each piece once")
    if len(pieces) + 2 > WIDTH:
        raise SystemExit("the reply is too long for this model")
    return pieces


def main() -> None:
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    out = sys.argv[1]
    reply = sys.argv[2] if len(sys.argv) == 3 else "Hei, det er meg."
    pieces = reply_pieces(reply)

    tokens: list[str] = []
    types: list[int] = []

    def add(text: str, kind: gguf.TokenType) -> int:
        if text in tokens:
            return tokens.index(text)
        tokens.append(text)
        types.append(int(kind))
        return len(tokens) - 1

    add("<unk>", gguf.TokenType.UNKNOWN)
    bos = add("<s>", gguf.TokenType.CONTROL)
    add("</s>", gguf.TokenType.CONTROL)
    for b in range(256):
        add(f"<0x{b:02X}>", gguf.TokenType.BYTE)
    add("<|im_start|>", gguf.TokenType.CONTROL)
    im_end = add("<|im_end|>", gguf.TokenType.CONTROL)
    add(SPACE, gguf.TokenType.NORMAL)
    for c in range(0x21, 0x7F):
        add(chr(c), gguf.TokenType.NORMAL)
    for c in "æøåÆØÅ":
        add(c, gguf.TokenType.NORMAL)
    chain = [tokens.index("<0x0A>")] + [add(p, gguf.TokenType.NORMAL) for p in pieces] + [im_end]

    n_vocab = len(tokens)
    # One dimension per token of the chain; all other tokens share the last dimension.
    other = WIDTH - 1
    embeddings = np.zeros((n_vocab, WIDTH), dtype=np.float32)
    embeddings[:, other] = 1.0
    output = np.zeros((n_vocab, WIDTH), dtype=np.float32)
    output[im_end, other] = 1.0
    for dim, (token, successor) in enumerate(zip(chain, chain[1:])):
        embeddings[token, other] = 0.0
        embeddings[token, dim] = 1.0
        output[successor, dim] = 1.0

    w = gguf.GGUFWriter(out, "llama")
    w.add_name("murla tiny test model")
    w.add_context_length(CONTEXT)
    w.add_embedding_length(WIDTH)
    w.add_block_count(1)
    w.add_feed_forward_length(FEED_FORWARD)
    w.add_head_count(HEADS)
    w.add_head_count_kv(HEADS)
    w.add_rope_dimension_count(WIDTH // HEADS)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(int(gguf.LlamaFileType.ALL_F32))

    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores([0.0] * n_vocab)
    w.add_token_types(types)
    w.add_bos_token_id(bos)
    w.add_eos_token_id(im_end)
    w.add_unk_token_id(0)
    w.add_add_bos_token(False)
    w.add_chat_template(
        "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
        "'<|im_end|>' + '\\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
    )

    ones = np.ones(WIDTH, dtype=np.float32)
    square = np.zeros((WIDTH, WIDTH), dtype=np.float32)
    w.add_tensor("token_embd.weight", embeddings)
    w.add_tensor("output_norm.weight", ones)
    w.add_tensor("output.weight", output)
    w.add_tensor("blk.0.attn_norm.weight", ones)
    for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
        w.add_tensor(f"blk.0.{name}.weight", square)
    w.add_tensor("blk.0.ffn_norm.weight", ones)
    w.add_tensor("blk.0.ffn_gate.weight", np.zeros((FEED_FORWARD, WIDTH), dtype=np.float32))
    w.add_tensor("blk.0.ffn_up.weight", np.zeros((FEED_FORWARD, WIDTH), dtype=np.float32))
    w.add_tensor("blk.0.ffn_down.weight", np.zeros((WIDTH, FEED_FORWARD), dtype=np.float32))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
