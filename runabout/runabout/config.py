"""The runtime's configuration: PELION_HOME/config.yaml as the desktop application writes it."""

import os
from dataclasses import dataclass, field

import yaml

DEFAULT_CONTEXT_LENGTH = 128000


class ConfigError(Exception):
    pass


@dataclass
class ModelConfig:
    name: str = ""
    base_url: str = ""
    api_key: str = ""
    context_length: int = DEFAULT_CONTEXT_LENGTH
    # Seconds to wait for the first byte and between bytes of a model answer.
    timeout: float = 120.0


@dataclass
class McpServerConfig:
    name: str
    url: str
    headers: dict = field(default_factory=dict)


@dataclass
class Config:
    home: str
    model: ModelConfig
    mcp_servers: list
    plugins: list
    compression_context_length: int
    skills_dir: str
    plugins_dir: str


def _positive_int(value, default):
    if isinstance(value, bool):
        return default
    if isinstance(value, int) and value > 0:
        return value
    if isinstance(value, str) and value.strip().isdigit() and int(value) > 0:
        return int(value)
    return default


def _positive_float(value, default):
    if isinstance(value, bool):
        return default
    try:
        f = float(value)
    except (TypeError, ValueError):
        return default
    return f if f > 0 else default


def home_dir(environ=None):
    environ = os.environ if environ is None else environ
    home = environ.get("PELION_HOME", "").strip()
    if home:
        return home
    return os.path.join(os.path.expanduser("~"), ".runabout")


def load(environ=None):
    """Reads the configuration. A missing file gives an empty model section, which fails only
    when a prompt needs the model; a file that is not a YAML mapping is a ConfigError."""
    environ = os.environ if environ is None else environ
    home = home_dir(environ)
    path = os.path.join(home, "config.yaml")
    data = {}
    try:
        with open(path, encoding="utf-8") as f:
            data = yaml.safe_load(f) or {}
    except FileNotFoundError:
        data = {}
    except (OSError, UnicodeDecodeError, yaml.YAMLError) as e:
        raise ConfigError(f"cannot read {path}: {e}") from e
    if not isinstance(data, dict):
        raise ConfigError(f"{path} is not a mapping")

    model_section = data.get("model") or {}
    if not isinstance(model_section, dict):
        model_section = {}
    model = ModelConfig(
        name=str(model_section.get("default") or ""),
        base_url=str(model_section.get("base_url") or "").rstrip("/"),
        api_key=str(model_section.get("api_key") or environ.get("OPENAI_API_KEY", "")),
        context_length=_positive_int(model_section.get("context_length"), DEFAULT_CONTEXT_LENGTH),
        timeout=_positive_float(model_section.get("timeout"), 120.0),
    )

    servers = []
    mcp_section = data.get("mcp_servers") or {}
    if isinstance(mcp_section, dict):
        for name, entry in mcp_section.items():
            if not isinstance(entry, dict) or not isinstance(entry.get("url"), str):
                continue
            headers = entry.get("headers") if isinstance(entry.get("headers"), dict) else {}
            servers.append(McpServerConfig(str(name), entry["url"], {str(k): str(v) for k, v in headers.items()}))

    plugins = []
    plugin_section = data.get("plugins") or {}
    if isinstance(plugin_section, dict) and isinstance(plugin_section.get("enabled"), list):
        plugins = [str(p) for p in plugin_section["enabled"] if isinstance(p, (str, int))]

    compression = DEFAULT_CONTEXT_LENGTH
    aux = data.get("auxiliary") or {}
    if isinstance(aux, dict) and isinstance(aux.get("compression"), dict):
        compression = _positive_int(aux["compression"].get("context_length"), model.context_length)
    else:
        compression = model.context_length

    return Config(
        home=home,
        model=model,
        mcp_servers=servers,
        plugins=plugins,
        compression_context_length=compression,
        skills_dir=os.path.join(home, "skills"),
        plugins_dir=os.path.join(home, "plugins"),
    )
