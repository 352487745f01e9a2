#!/usr/bin/env python3
"""Writes a tiny recogniser model of the SenseVoice family into a folder: model.int8.onnx
(random weights, the inputs, output and metadata the recogniser's loader expects, a little over
1 MiB so that it counts as present) and tokens.txt.

Its logits favour four tag tokens on the four prompt frames and the token "hello" on every
audio frame, so a recognition of any audio reads "<|en|><|NEUTRAL|><|Speech|><|withitn|>hello".
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = 500
FEAT = 560  # 80 mel bins x a low-frame-rate window of 7
TAGS = {24: "<|en|>", 25: "<|NEUTRAL|>", 26: "<|Speech|>", 27: "<|withitn|>"}
WORD = 100


def main(out_dir: str) -> None:
    rng = np.random.default_rng(19)
    weights = (rng.standard_normal((FEAT, VOCAB)) * 1e-4).astype(np.float32)
    bias = np.zeros((VOCAB,), dtype=np.float32)
    bias[WORD] = 30.0
    prompt = np.zeros((1, 4, VOCAB), dtype=np.float32)
    for frame, token in enumerate(sorted(TAGS)):
        prompt[0, frame, token] = 30.0

    nodes = [
        helper.make_node("MatMul", ["x", "weights"], ["projected"]),
        helper.make_node("Add", ["projected", "bias"], ["frames"]),
        helper.make_node("Concat", ["prompt", "frames"], ["logits"], axis=1),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_sensevoice",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", FEAT]),
            helper.make_tensor_value_info("x_length", TensorProto.INT32, [1]),
            helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
            helper.make_tensor_value_info("text_norm", TensorProto.INT32, [1]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T4", VOCAB])],
        [
            numpy_helper.from_array(weights, "weights"),
            numpy_helper.from_array(bias, "bias"),
            numpy_helper.from_array(prompt, "prompt"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    meta = {
        "vocab_size": str(VOCAB),
        "blank_id": "0",
        "lfr_window_size": "7",
        "lfr_window_shift": "6",
        "normalize_samples": "0",
        "with_itn": "14",
        "without_itn": "15",
        "lang_auto": "0",
        "lang_zh": "3",
        "lang_en": "4",
        "lang_ja": "11",
        "lang_ko": "12",
        "lang_yue": "7",
        "neg_mean": ",".join(["0"] * FEAT),
        "inv_stddev": ",".join(["1"] * FEAT),
    }
    for key, value in meta.items():
        model.metadata_props.add(key=key, value=value)
    onnx.checker.check_model(model)
    os.makedirs(out_dir, exist_ok=True)
    onnx.save(model, os.path.join(out_dir, "model.int8.onnx"))

    with open(os.path.join(out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        for i in range(VOCAB):
            if i == 0:
                sym = "<blank>"
            elif i in TAGS:
                sym = TAGS[i]
            elif i == WORD:
                sym = "hello"
            else:
                sym = f"t{i}"
            f.write(f"{sym} {i}\n")


if __name__ == "__main__":
    main(sys.argv[1])
