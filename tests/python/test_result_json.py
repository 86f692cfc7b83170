"""OfflineChangePointResult.to_json and from_json: every field both ways,
unknown keys kept at their own level, the normalised text, and the errors."""

import json

import pytest

from lunor._lunor_native import OfflineChangePointResult as Result

# Every field present, in the order the writer uses; reading and writing it
# again must give the same text, so no field may be lost or altered either way.
FULL = (
    '{"breakpoints":[3,7,10],"change_points":[3,7],"scores":[0.5,1e+16],'
    '"segments":[{"start":0,"end":3,"mean":[1.5,-2.0],"variance":[0.25,0.0],"count":3,"missing_count":1},'
    '{"start":3,"end":7,"mean":null,"variance":null,"count":4,"missing_count":0},'
    '{"start":7,"end":10,"mean":[3.0,4.0],"variance":null,"count":3,"missing_count":0}],'
    '"diagnostics":{"n":10,"d":2,"schema_version":2,"engine_version":"9.9.9","runtime_ms":12,'
    '"notes":["a","b \\"q\\" \u00fc\\n"],"warnings":["w"],"algorithm":"binseg","cost_model":"normal",'
    '"seed":18446744073709551615,"repro_mode":"Fast","thread_count":4,"blas_backend":"openblas",'
    '"cpu_features":["avx2"],"build":{"git_sha":"abc","git_dirty":true,"compiler_version":"g++ 12",'
    '"target_triple":"x86_64-linux","profile":"release","features":["f"],"abi":"tag"},'
    '"params_json":{"a":[1,-2,0.5,"s",null,true],"b":{}},'
    '"pruning_stats":{"candidates_considered":9,"candidates_pruned":4},"missing_policy_applied":"Error",'
    '"missing_fraction":0.1,"effective_sample_count":9}}'
)

# The smallest accepted text: required keys only.
MINIMAL_DIAGNOSTICS = {
    "n": 5, "d": 1, "schema_version": 1, "notes": [], "warnings": [],
    "algorithm": "pelt", "cost_model": "l2_mean", "repro_mode": "Balanced",
}
MINIMAL_WRITTEN_DIAGNOSTICS = (
    '{"n":5,"d":1,"schema_version":1,"engine_version":"0.0.3","runtime_ms":null,"notes":[],"warnings":[],'
    '"algorithm":"pelt","cost_model":"l2_mean","seed":null,"repro_mode":"Balanced","thread_count":null,'
    '"blas_backend":null,"cpu_features":null,"params_json":null,"pruning_stats":null,'
    '"missing_policy_applied":null,"missing_fraction":null,"effective_sample_count":null}'
)


def payload(top=None, **diagnostics):
    """A result text with breakpoints [2, 5] over n = 5: `diagnostics` replaces
    or (with None as value of a key given as `drop_<key>`) removes members."""
    diag = dict(MINIMAL_DIAGNOSTICS)
    for key, value in diagnostics.items():
        if key.startswith("drop_"):
            del diag[key[5:]]
        else:
            diag[key] = value
    doc = {"breakpoints": [2, 5], "change_points": [2], "diagnostics": diag}
    doc.update(top or {})
    return json.dumps(doc)


def test_every_field_survives_reading_and_writing():
    r = Result.from_json(FULL)
    assert r.to_json() == FULL
    assert Result.from_json(r.to_json()).to_json() == FULL

    assert r.breakpoints == [3, 7, 10] and r.change_points == [3, 7]
    assert r.scores == [0.5, 1e16]
    segs = r.segments
    assert [(s.start, s.end, s.count, s.missing_count) for s in segs] == [(0, 3, 3, 1), (3, 7, 4, 0), (7, 10, 3, 0)]
    assert segs[0].mean == [1.5, -2.0] and segs[0].variance == [0.25, 0.0]
    assert segs[1].mean is None and segs[2].variance is None
    d = r.diagnostics
    assert (d.n, d.d, d.schema_version, d.engine_version, d.runtime_ms) == (10, 2, 2, "9.9.9", 12)
    assert d.notes == ["a", 'b "q" \u00fc\n'] and d.warnings == ["w"]
    assert (d.algorithm, d.cost_model, d.repro_mode) == ("binseg", "normal", "fast")
    assert d.seed == 2**64 - 1 and d.thread_count == 4
    assert d.blas_backend == "openblas" and d.cpu_features == ["avx2"]
    b = d.build
    assert (b.git_sha, b.git_dirty, b.compiler_version, b.target_triple, b.profile, b.features, b.abi) == (
        "abc", True, "g++ 12", "x86_64-linux", "release", ["f"], "tag")
    assert d.params_json == {"a": [1, -2, 0.5, "s", None, True], "b": {}}
    assert (d.pruning_stats.candidates_considered, d.pruning_stats.candidates_pruned) == (9, 4)
    assert d.missing_policy_applied == "Error" and d.missing_fraction == 0.1 and d.effective_sample_count == 9


@pytest.mark.parametrize("stored, shown", [("Strict", "strict"), ("Balanced", "balanced"), ("Fast", "fast")])
def test_repro_mode_maps_both_ways(stored, shown):
    r = Result.from_json(payload(repro_mode=stored))
    assert r.diagnostics.repro_mode == shown
    assert f'"repro_mode":"{stored}"' in r.to_json()


def test_unknown_keys_survive_at_their_own_level_sorted_by_key():
    text = json.dumps({
        "zeta": 1,
        "breakpoints": [2, 5],
        "alpha": {"b": [1.5, None], "a": "x"},
        "change_points": [2],
        "diagnostics": dict(MINIMAL_DIAGNOSTICS, zz=False, aa={"y": 1, "x": -3}, mid=None,
                            build={"abi": "t", "extra": 1},
                            pruning_stats={"candidates_considered": 1, "candidates_pruned": 0, "extra": 2}),
        "segments": [{"start": 0, "end": 2, "count": 2, "missing_count": 0, "extra": 3},
                     {"start": 2, "end": 5, "count": 3, "missing_count": 0}],
    })
    r = Result.from_json(text)
    expected = (
        '{"breakpoints":[2,5],"change_points":[2],'
        '"segments":[{"start":0,"end":2,"mean":null,"variance":null,"count":2,"missing_count":0},'
        '{"start":2,"end":5,"mean":null,"variance":null,"count":3,"missing_count":0}],"diagnostics":'
        + MINIMAL_WRITTEN_DIAGNOSTICS[:-1].replace(
            '"params_json":null,"pruning_stats":null',
            '"build":{"abi":"t"},"params_json":null,'
            '"pruning_stats":{"candidates_considered":1,"candidates_pruned":0}')
        + ',"aa":{"x":-3,"y":1},"mid":null,"zz":false},'
        '"alpha":{"a":"x","b":[1.5,null]},"zeta":1}'
    )
    assert r.to_json() == expected
    # Stable from then on, and the keys stay where they were.
    again = Result.from_json(expected)
    assert again.to_json() == expected
    written = json.loads(expected)
    assert "aa" not in written and "alpha" not in written["diagnostics"]
    # Unknown keys are not attributes of the object.
    assert not hasattr(r, "zeta") and not hasattr(r.diagnostics, "zz")


def test_repeated_unknown_key_keeps_the_last_value():
    text = ('{"breakpoints":[2,5],"change_points":[2],"k":1,"k":2,'
            '"diagnostics":' + json.dumps(MINIMAL_DIAGNOSTICS)[:-1] + ',"q":1,"q":[3]}}')
    out = json.loads(Result.from_json(text).to_json())
    assert out["k"] == 2 and out["diagnostics"]["q"] == [3]


def test_foreign_text_is_normalised():
    text = ('\n\n{ "diagnostics" : { "repro_mode":"Balanced", "warnings":[], "notes":[], "n":5, "d":1,'
            ' "schema_version":2, "algorithm":"pelt", "cost_model":"l2_mean", "params_json": {"b": 1, "a": [true, null]}},'
            ' "change_points" : [2], "breakpoints" : [2, 5] }\n')
    r = Result.from_json(text)
    d = r.diagnostics
    assert d.engine_version == "0.0.3"
    assert d.schema_version == 2
    assert list(d.params_json) == ["a", "b"]
    expected = ('{"breakpoints":[2,5],"change_points":[2],"diagnostics":'
                + MINIMAL_WRITTEN_DIAGNOSTICS.replace('"schema_version":1', '"schema_version":2')
                .replace('"params_json":null', '"params_json":{"a":[true,null],"b":1}') + '}')
    assert r.to_json() == expected


@pytest.mark.parametrize("scores, shown, written", [
    (None, None, None),
    ("missing", None, None),
    ([], [], "[]"),
    ([1], [1.0], "[1.0]"),
])
def test_scores_absent_null_empty_and_integral(scores, shown, written):
    top = {} if scores == "missing" else {"scores": scores}
    if scores == []:
        top.update(breakpoints=[5], change_points=[])
    r = Result.from_json(payload(top))
    assert r.scores == shown
    if shown:
        assert type(r.scores[0]) is float
    text = r.to_json()
    if written is None:
        assert '"scores"' not in text and '"segments"' not in text
        assert r.segments is None
    else:
        assert f'"scores":{written},' in text


def test_build_is_taken_as_stored_without_the_adapter_context():
    r = Result.from_json(payload(build={"git_sha": "abc"}))
    b = r.diagnostics.build
    assert b.git_sha == "abc" and b.features is None and b.abi is None and b.git_dirty is None
    assert '"build":{"git_sha":"abc"}' in r.to_json()
    assert Result.from_json(payload()).diagnostics.build is None


def test_payload_binding():
    text = payload()
    assert Result.from_json(payload=text).to_json() == Result.from_json(text).to_json()
    instance = Result.from_json(text)
    assert instance.from_json(text).to_json() == instance.to_json()

    class Text(str):
        pass

    assert Result.from_json(Text(text)).breakpoints == [2, 5]
    assert Result.from_json.__text_signature__ == "(payload)"
    assert Result.to_json.__text_signature__ == "($self)"
    assert Result.from_json.__doc__ is None and Result.to_json.__doc__ is None


@pytest.mark.parametrize("call", [
    lambda: Result.from_json(),
    lambda: Result.from_json("{}", "{}"),
    lambda: Result.from_json(text="{}"),
    lambda: Result.from_json(payload().encode()),
    lambda: Result.from_json(None),
    lambda: Result.from_json(payload=bytearray(b"{}")),
    lambda: Result.from_json(payload()).to_json(1),
    lambda: Result.from_json(payload()).to_json(indent=2),
])
def test_binding_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value", [b"{}", None, 3])
def test_non_str_payload_names_the_argument(value):
    with pytest.raises(TypeError, match="payload"):
        Result.from_json(value)


EMPTY = "from_json() requires a non-empty JSON string payload"
INVALID = "invalid OfflineChangePointResult JSON payload: "


def schema_error(version):
    return (f"Diagnostics schema_version={version} is unsupported; supported versions are 1..=2. "
            "See lunor/docs/templates/schema_migration.md for migration guidance.")


@pytest.mark.parametrize("text, message, exact", [
    ("", EMPTY, True),
    ("   ", EMPTY, True),
    ("\u00a0", EMPTY, True),
    ("\t\u2028\u3000\n", EMPTY, True),
    (payload() + "\u00a0", INVALID, False),
    ("\u00a0" + payload(), INVALID, False),
    (payload() + " x", INVALID + "trailing characters", False),
    ("[1]", INVALID, False),
    ("{", INVALID, False),
    ("{}", INVALID + "missing field `breakpoints`", False),
    (payload(drop_notes=None), INVALID + "missing field `notes`", False),
    (payload(drop_schema_version=None), INVALID + "missing field `schema_version`", False),
    ('{"breakpoints":[5],"breakpoints":[5],"change_points":[]}', INVALID + "duplicate field `breakpoints`", False),
    (payload(repro_mode="balanced"), INVALID, False),
    (payload(repro_mode=1), INVALID, False),
    (payload(n=5.0), INVALID, False),
    (payload(n=-5), INVALID, False),
    (payload(schema_version=2**32), INVALID, False),
    (payload({"scores": [None]}), INVALID, False),
    (payload({"breakpoints": [2.0, 5]}), INVALID, False),
    (payload(notes="a"), INVALID, False),
    (payload({"diagnostics": []}), INVALID, False),
    (payload(schema_version=0), schema_error(0), True),
    (payload(schema_version=3), schema_error(3), True),
    # The schema gate comes before the consistency check.
    (payload({"breakpoints": [2, 4]}, schema_version=7), schema_error(7), True),
    (payload({"segments": []}),
     "segments length must equal breakpoints length; got segments=0, breakpoints=2", True),
    (payload({"change_points": [2, 5]}), "change_points must equal breakpoints excluding n", False),
    (payload({"breakpoints": [2, 4]}), None, False),
    (payload({"scores": [0.5, 0.5]}), "scores length must equal change_points length", False),
])
def test_reading_errors(text, message, exact):
    with pytest.raises(ValueError) as info:
        Result.from_json(text)
    got = str(info.value)
    assert type(info.value) is ValueError
    assert info.value.args == (got,)
    if exact:
        assert got == message
    elif message is not None:
        assert got.startswith(message)
    # The engine's kind prefix never reaches Python.
    assert not got.lower().startswith("invalid input")


def test_reader_error_names_the_expected_record():
    for text, expecting in [
        ("[1]", "struct OfflineChangePointResultWire"),
        (payload({"diagnostics": 3}), "struct DiagnosticsWire"),
        (payload({"segments": [3, 4]}), "struct SegmentStats"),
        (payload(build=3), "struct BuildInfo"),
        (payload(pruning_stats="x"), "struct PruningStats"),
    ]:
        with pytest.raises(ValueError, match=expecting):
            Result.from_json(text)


def test_surrounding_json_white_space_is_allowed():
    text = payload()
    for wrapped in ["\n" + text + "\n", " \t\r\n" + text + "\r\n\t "]:
        assert Result.from_json(wrapped).to_json() == Result.from_json(text).to_json()


def test_change_points_are_derived_from_the_breakpoints():
    r = Result.from_json(payload({"breakpoints": [1, 3, 5], "change_points": [1, 3]}))
    assert r.change_points == [1, 3]
    assert '"change_points":[1,3]' in r.to_json()


def test_empty_result_round_trip():
    text = json.dumps({"breakpoints": [], "change_points": [], "diagnostics": dict(MINIMAL_DIAGNOSTICS, n=0)})
    r = Result.from_json(text)
    assert r.breakpoints == [] and r.change_points == []
    assert Result.from_json(r.to_json()).to_json() == r.to_json()
