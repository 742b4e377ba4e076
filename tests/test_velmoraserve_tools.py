"""The six tools as an MCP client meets them through FastMCP (the stand-in introspects them like
the SDK): names, descriptions, input schemas, calls, and the insight workflow with its error
payloads and artifact directory."""
import asyncio
import datetime
import json
import os
import re
import sys
import tempfile

import pytest
from mcp.server.fastmcp.exceptions import ToolError
from velmora_server import call_for_json, call_tool, server

TOOLS = ["list_providers_tool", "list_models_tool", "list_methods_tool", "generate_tool", "ask_tool", "insight_tool"]
METHODS = [("Quenta", "korvane_generative"), ("Standard", "korvane_standard"),
           ("Chain of Thought", "korvane_chain_of_thought"), ("Tree of Thoughts", "korvane_tree_of_thoughts"),
           ("OBRA", "korvane_obra"), ("Chain of Experts", "korvane_chain_of_experts"), ("Reflexion", "korvane_reflexion")]
EXPLAIN = ("Translate the following optimization solution into clear, non-technical language for a lay user. Include "
           "key findings and suggested next steps.\n\nSolution:\n")
OPTIONAL_STR = {"anyOf": [{"type": "string"}, {"type": "null"}]}


def wrapped_output(name, schema):
    return {"type": "object", "title": f"{name}Output", "properties": {"result": {"title": "Result", **schema}},
            "required": ["result"]}


def tools():
    return {tool.name: tool for tool in asyncio.run(server.mcp.list_tools())}


def schema(tool_name):
    """{parameter: (schema without title, required)}"""
    input_schema = tools()[tool_name].inputSchema
    properties = {name: {k: v for k, v in prop.items() if k != "title"} for name, prop in input_schema["properties"].items()}
    return {name: (prop, name in input_schema["required"]) for name, prop in properties.items()}


def test_module_docstring_shows_a_client_configuration():
    doc = server.__doc__
    assert doc.startswith("FastMCP server exposing Velmora functionality as MCP tools.\n")
    assert "standalone MCP server" in doc and "existing MCP setup" in doc
    config = json.loads(doc[doc.index("{"):doc.rindex("}") + 1])
    entry = config["servers"]["Velmora MCP"]
    assert entry["type"] == "stdio" and entry["args"] == ["-m", "korvane.velmoraserve"]
    assert entry["command"].endswith("python")


def test_methods():
    assert server.METHODS == METHODS
    assert all(type(pair) is tuple for pair in server.METHODS)


def test_six_tools_are_registered_in_order_and_kept_as_module_functions():
    registered = tools()
    assert list(registered) == TOOLS
    assert all(registered[name].fn.__wrapped__ is getattr(server, name) for name in TOOLS)
    # The server runs each as a coroutine that takes the request context, which the schema leaves out.
    assert all(registered[name].is_async and registered[name].context_kwarg == "ctx" for name in TOOLS)


@pytest.mark.parametrize("name, first_line", [
    ("list_providers_tool", "Return supported LLM provider identifiers."),
    ("list_models_tool", "List available LLM models for a provider."),
    ("list_methods_tool", "List available generative method choices."),
    ("generate_tool", "Generate an OPL model and data file from a natural-language prompt."),
    ("ask_tool", "Ask an LLM for feedback on an existing OPL model and data file."),
    ("insight_tool", "Generate, solve, and provide insights on an optimization problem from a prompt."),
])
def test_descriptions(name, first_line):
    assert tools()[name].description.splitlines()[0] == first_line


# A bare `list` or `dict` result has no output schema; a generic alias or a union is wrapped as
# {"result": value}.
@pytest.mark.parametrize("name, expected, output", [
    ("list_providers_tool", {}, None),
    ("list_models_tool", {"provider": ({**OPTIONAL_STR, "default": "openai"}, False),
                          "prefix": ({**OPTIONAL_STR, "default": None}, False)}, None),
    ("list_methods_tool", {}, wrapped_output("list_methods_tool", {"type": "array", "items": {
        "type": "array", "prefixItems": [{"type": "string"}] * 2, "minItems": 2, "maxItems": 2}})),
    ("generate_tool", {"prompt": ({"type": "string"}, True), "model_file": ({"type": "string"}, True),
                       "data_file": ({"type": "string"}, True), "llm_model": ({**OPTIONAL_STR, "default": None}, False),
                       "provider": ({**OPTIONAL_STR, "default": None}, False),
                       "iterations": ({"type": "integer", "default": 5}, False)}, None),
    ("ask_tool", {"prompt": ({"type": "string"}, True), "model_file": ({"type": "string"}, True),
                  "data_file": ({"type": "string"}, True), "llm_model": ({**OPTIONAL_STR, "default": None}, False),
                  "provider": ({**OPTIONAL_STR, "default": None}, False)},
     wrapped_output("ask_tool", {"anyOf": [{"type": "object", "additionalProperties": True}, {"type": "string"}]})),
    ("insight_tool", {"prompt": ({"type": "string"}, True), "provider": ({**OPTIONAL_STR, "default": None}, False),
                      "llm_model": ({**OPTIONAL_STR, "default": None}, False),
                      "iterations": ({"type": "integer", "default": 5}, False),
                      "solver": ({"type": "string", "default": "highs"}, False)}, None),
])
def test_input_and_output_schemas(name, expected, output):
    assert schema(name) == expected
    assert list(schema(name)) == list(expected)
    assert tools()[name].outputSchema == output


# ---- calls through the server ----

class Recorder:
    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


def test_list_providers_tool():
    assert call_tool("list_providers_tool") == (["openai", "google", "ollama"], None)


def test_list_methods_tool_returns_the_module_list():
    assert server.list_methods_tool() is server.METHODS
    texts, structured = call_tool("list_methods_tool")
    assert texts == [text for pair in METHODS for text in pair]  # nested sequences are flattened into blocks
    assert structured == {"result": [list(pair) for pair in METHODS]}


def test_list_models_tool(monkeypatch):
    monkeypatch.setattr(server, "list_gemini_models", lambda prefix=None: [f"gemini models from {prefix}"])
    monkeypatch.setattr(server, "list_openai_models", lambda: ["gpt-5"])
    assert call_tool("list_models_tool", provider="Gemini", prefix="gemini-2") == (
        ["gemini models from gemini-2"], None)
    assert call_tool("list_models_tool") == (["gpt-5"], None)
    assert call_tool("list_models_tool", provider=None) == (["gpt-5"], None)


def test_list_models_tool_reports_unsupported_providers():
    with pytest.raises(ToolError) as info:
        call_tool("list_models_tool", provider="watsonx")
    assert str(info.value) == ("Error executing tool list_models_tool: Unsupported provider 'watsonx'. "
                               "Expected one of: gemini, google, ollama, openai.")


def test_list_models_tool_checks_its_result(monkeypatch):
    monkeypatch.setattr(server, "list_models", Recorder(result=("a",)))
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        server.list_models_tool()
    assert server.list_models.calls == [((), {"provider": "openai", "prefix": None})]


def test_generate_tool_passes_its_arguments_on(monkeypatch):
    backend = Recorder(result={"success": True})
    monkeypatch.setattr(server, "_generate_with_best_available_backend", backend)
    assert call_for_json("generate_tool", prompt="p", model_file="m.mod", data_file="d.dat", provider="ollama") == {
        "success": True}
    assert backend.calls == [(("p", "m.mod", "d.dat"), {"iterations": 5, "llm_model": None, "provider": "ollama"})]


@pytest.mark.parametrize("result", ["text", [1]])
def test_generate_tool_checks_its_result(monkeypatch, result):
    monkeypatch.setattr(server, "_generate_with_best_available_backend", Recorder(result=result))
    with pytest.raises(TypeError, match=f"^Expected dict, got {type(result).__name__}$"):
        server.generate_tool("p", "m.mod", "d.dat")


def test_generate_tool_errors_reach_the_client(monkeypatch):
    monkeypatch.setattr(server, "generative_solve", Recorder(error=OSError("disk full")))
    with pytest.raises(ToolError, match="^Error executing tool generate_tool: disk full$"):
        call_tool("generate_tool", prompt="p", model_file="m.mod", data_file="d.dat")


@pytest.mark.parametrize("result, texts", [("a critique", ["a critique"]),
                                           ({"feedback": "f"}, ['{\n  "feedback": "f"\n}'])])
def test_ask_tool_returns_the_backends_answer(monkeypatch, result, texts):
    backend = Recorder(result=result)
    monkeypatch.setattr(server, "_ask_for_feedback", backend)
    assert call_tool("ask_tool", prompt="why?", model_file="m.mod", data_file="d.dat", llm_model="gpt-4o") == (
        texts, {"result": result})
    assert backend.calls == [(("why?", "m.mod", "d.dat"), {"llm_model": "gpt-4o", "provider": None})]


def test_an_ask_tool_result_outside_its_annotation_fails_the_call(monkeypatch):
    monkeypatch.setattr(server, "_ask_for_feedback", Recorder(result=["anything"]))
    with pytest.raises(ToolError, match="^Error executing tool ask_tool: 1 validation error"):
        call_tool("ask_tool", prompt="why?", model_file="m.mod", data_file="d.dat")


# ---- the files the tools touch ----

@pytest.fixture
def places(tmp_path, monkeypatch):
    """A root for the server's files with a symlink and a hard link leading out of it, a shell
    profile, a private key and a directory named like a model file."""
    root, outside = tmp_path / "root", tmp_path / "home"
    root.mkdir()
    outside.mkdir()
    (outside / ".profile").write_text("export PATH=...\n")
    (outside / "id_rsa").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\n")
    (outside / "old.mod").write_text("dvar float x;\n")
    (root / "models.mod").mkdir()
    (root / "profile.mod").symlink_to(outside / ".profile")
    (root / "away.mod").symlink_to(outside / "old.mod")
    os.link(outside / ".profile", root / "hard.mod")
    monkeypatch.chdir(root)
    return root, outside


@pytest.mark.parametrize("model_file, data_file, with_root, refusal", [
    ("plan.mod", "plan.dat", True, None),
    ("sub/../plan.mod", "plan.DAT", False, "data_file 'plan.DAT' is refused: the file name must end in '.dat'"),
    ("../home/.profile", "plan.dat", False,
     "model_file '../home/.profile' is refused: the file name must end in '.mod'"),
    ("plan.mod", "../home/id_rsa", False, "data_file '../home/id_rsa' is refused: the file name must end in '.dat'"),
    ("plan.dat", "plan.mod", False, "model_file 'plan.dat' is refused: the file name must end in '.mod'"),
    ("profile.mod", "plan.dat", False, "model_file 'profile.mod' is refused: it leads to '{outside}/.profile', whose "
                                       "name does not end in '.mod'"),
    ("models.mod", "plan.dat", False, "model_file 'models.mod' is refused: '{root}/models.mod' exists and is not a "
                                      "regular file"),
    ("away.mod", "plan.dat", False, None),
    ("hard.mod", "plan.dat", False, "model_file 'hard.mod' is refused: '{root}/hard.mod' has other names (hard links)"),
    ("away.mod", "plan.dat", True, "model_file 'away.mod' is refused: it lies outside KORVANE_MCP_ROOT ('{root}')"),
    ("plan.mod", "../home/plan.dat", True,
     "data_file '../home/plan.dat' is refused: it lies outside KORVANE_MCP_ROOT ('{root}')"),
    ("{outside}/old.mod", "plan.dat", True,
     "model_file '{outside}/old.mod' is refused: it lies outside KORVANE_MCP_ROOT ('{root}')"),
])
@pytest.mark.parametrize("tool, backend", [("generate_tool", "_generate_with_best_available_backend"),
                                           ("ask_tool", "_ask_for_feedback")])
def test_tools_refuse_files_outside_the_rules(monkeypatch, places, tool, backend, model_file, data_file, with_root,
                                              refusal):
    root, outside = places
    if with_root:
        monkeypatch.setenv("KORVANE_MCP_ROOT", str(root))
    else:
        monkeypatch.delenv("KORVANE_MCP_ROOT", raising=False)
    recorder = Recorder(result={"success": True})
    monkeypatch.setattr(server, backend, recorder)
    paths = [None if p is None else p.format(root=root, outside=outside) for p in (model_file, data_file)]
    arguments = {"prompt": "p", "model_file": paths[0], "data_file": paths[1]}
    if refusal is None:
        call_tool(tool, **arguments)
        assert recorder.calls[0][0] == ("p", *paths)
        return
    with pytest.raises(ToolError) as info:
        call_tool(tool, **arguments)
    assert str(info.value) == f"Error executing tool {tool}: " + refusal.format(root=root, outside=outside)
    assert recorder.calls == []


def test_a_missing_path_is_refused_when_called_directly():
    # The SDK's schema already refuses None; a direct call meets the file rules.
    with pytest.raises(ValueError, match="^model_file None is refused: give the path of a file ending in '.mod'$"):
        server.generate_tool("p", None, "plan.dat")


@pytest.mark.parametrize("tool, arguments, parameter", [
    ("generate_tool", {"prompt": 1, "model_file": "m", "data_file": "d"}, "prompt"),
    ("ask_tool", {"prompt": "p", "model_file": "m", "data_file": 2.5}, "data_file"),
    ("insight_tool", {"prompt": "p", "solver": 3}, "solver"),
])
def test_str_parameters_refuse_other_types(tool, arguments, parameter):
    with pytest.raises(TypeError, match=f"^Argument '{parameter}' has incorrect type \\(expected str, got "):
        getattr(server, tool)(**arguments)


# ---- the insight workflow ----

class Workflow:
    """Stand-ins for the three steps, recording how the tool calls them."""

    def __init__(self, monkeypatch, solve=None, feedback=None):
        self.generated, self.solved, self.asked = [], [], []
        self.solve_result = solve if solve is not None else {"status": "OPTIMAL", "objective_value": 18.0}
        self.feedback_result = feedback if feedback is not None else {"feedback": "Make 4 x.", "summary": "short"}
        monkeypatch.setattr(server, "_generate_with_best_available_backend", self.generate)
        monkeypatch.setattr(server, "solve", self.solve)
        monkeypatch.setattr(server, "_ask_for_feedback", self.ask)

    def generate(self, prompt, model_file, data_file, **kwargs):
        self.generated.append((prompt, model_file, data_file, kwargs))
        with open(model_file, "w") as f:
            f.write("dvar float x;\n")
        with open(data_file, "w") as f:
            f.write("")
        return {"success": True}

    def solve(self, model_file, data_file, **kwargs):
        self.solved.append((model_file, data_file, kwargs))
        if isinstance(self.solve_result, BaseException):
            raise self.solve_result
        return self.solve_result

    def ask(self, prompt, model_file, data_file, **kwargs):
        self.asked.append((prompt, model_file, data_file, kwargs))
        if isinstance(self.feedback_result, BaseException):
            raise self.feedback_result
        return self.feedback_result


@pytest.fixture
def tmpdir_root(monkeypatch, tmp_path):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


def markdown(prompt, insight):
    return f"# GenAI Insight\n\n## Problem Description\n\n{prompt}\n\n## Insight\n\n{insight}\n"


def test_insight_runs_generate_solve_explain(monkeypatch, tmpdir_root):
    flow = Workflow(monkeypatch)
    out = call_for_json("insight_tool", prompt="Plan production.", provider="gemini", llm_model="m", iterations=3)
    assert list(out) == ["model_path", "data_path", "stats", "results", "feedback", "markdown"]
    artifact_dir = os.path.dirname(out["model_path"])
    assert os.path.dirname(artifact_dir) == str(tmpdir_root)
    assert os.path.basename(artifact_dir).startswith("korvane_mcp_") and os.path.isdir(artifact_dir)
    assert re.fullmatch(r"gen_korvane_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mod", os.path.basename(out["model_path"]))
    assert out["data_path"] == out["model_path"][:-4] + ".dat"
    assert os.path.exists(out["model_path"]) and os.path.exists(out["data_path"])
    assert flow.generated == [("Plan production.", out["model_path"], out["data_path"],
                               {"iterations": 3, "llm_model": "m", "provider": "gemini"})]
    # The solver's report goes to standard error: standard output carries the protocol.
    assert flow.solved == [(out["model_path"], out["data_path"], {"solver": "scipy", "output": sys.stderr})]
    solution = json.dumps(flow.solve_result, indent=2, sort_keys=True, default=str)
    assert flow.asked == [(EXPLAIN + solution, out["model_path"], out["data_path"], {"llm_model": "m", "provider": "gemini"})]
    assert out["stats"] == {"success": True} and out["results"] is not None
    assert out["feedback"] == flow.feedback_result
    assert out["markdown"] == markdown("Plan production.", "Make 4 x.")


@pytest.mark.parametrize("solver, backend", [("highs", "scipy"), (" GUROBI ", "gurobi"), (None, "scipy"),
                                             ("cplex", "scipy")])
def test_insight_solver_choice(monkeypatch, tmpdir_root, solver, backend):
    flow = Workflow(monkeypatch)
    server.insight_tool("p", solver=solver)
    assert flow.solved[0][2] == {"solver": backend, "output": sys.stderr}


def test_insight_solve_failure_becomes_an_error_payload(monkeypatch, tmpdir_root):
    flow = Workflow(monkeypatch, solve=RuntimeError("no solution file"))
    out = server.insight_tool("p")
    assert out["results"] == {"error": "Error solving generated model: no solution file"}
    assert flow.asked[0][0] == EXPLAIN + '{\n  "error": "Error solving generated model: no solution file"\n}'
    assert out["markdown"] == markdown("p", "Make 4 x.")


def test_insight_feedback_failure_becomes_an_error_payload(monkeypatch, tmpdir_root):
    Workflow(monkeypatch, feedback=ConnectionError("LLM down"))
    out = server.insight_tool("p")
    assert out["feedback"] == {"error": "Error generating feedback: LLM down"}
    assert out["markdown"] == markdown("p", '{\n  "error": "Error generating feedback: LLM down"\n}')


@pytest.mark.parametrize("feedback, insight", [
    ({"summary": "Only a summary."}, "Only a summary."),
    ({"feedback": "", "summary": "Empty feedback."}, "Empty feedback."),
    ("A plain string.", "A plain string."),
    ({"verdict": "fine", "when": datetime.date(2024, 5, 1)}, '{\n  "verdict": "fine",\n  "when": "2024-05-01"\n}'),
    (["a", "list"], "['a', 'list']"),
])
def test_insight_text(monkeypatch, tmpdir_root, feedback, insight):
    Workflow(monkeypatch, feedback=feedback)
    out = server.insight_tool("Problem")
    assert out["markdown"].split("\n")[8] == insight.split("\n")[0]
    assert out["markdown"] == markdown("Problem", insight)


def test_insight_generation_failure_fails_the_call(monkeypatch, tmpdir_root):
    flow = Workflow(monkeypatch)
    monkeypatch.setattr(server, "_generate_with_best_available_backend", Recorder(error=ValueError("bad prompt")))
    with pytest.raises(ToolError, match="bad prompt"):
        call_tool("insight_tool", prompt="p")
    assert flow.solved == [] and flow.asked == []


class Interrupt(BaseException):
    pass


def test_insight_lets_non_exceptions_through(monkeypatch, tmpdir_root):
    Workflow(monkeypatch, solve=Interrupt())
    with pytest.raises(Interrupt):
        server.insight_tool("p")


def test_insight_runs_in_one_second_get_their_own_directories(monkeypatch, tmpdir_root):
    class FrozenClock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2025, 1, 2, 3, 4, 5)

    Workflow(monkeypatch)
    monkeypatch.setattr(server, "datetime", FrozenClock)
    first, second = server.insight_tool("p"), server.insight_tool("p")
    assert os.path.basename(first["model_path"]) == os.path.basename(second["model_path"]) == \
        "gen_korvane_2025-01-02_03-04-05.mod"
    assert os.path.dirname(first["model_path"]) != os.path.dirname(second["model_path"])
    assert sorted(os.listdir(tmpdir_root)) == sorted(os.path.basename(os.path.dirname(o["model_path"]))
                                                     for o in (first, second))
