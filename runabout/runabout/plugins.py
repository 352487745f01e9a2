"""Plugins: PELION_HOME/plugins/<name> with a plugin.yaml and an __init__.py whose register(ctx)
adds hooks. A plugin that fails to load or whose hook raises is logged and otherwise ignored:
it never stops a tool call."""

import importlib.util
import os
import re
import sys

import yaml

from .jsonrpc import log

HOOK_NAMES = ("pre_tool_call", "post_tool_call")


class PluginContext:
    def __init__(self, registry, name, folder, home):
        self._registry = registry
        self.name = name
        self.folder = folder
        self.home = home

    def register_hook(self, hook, callback):
        if hook not in HOOK_NAMES:
            log(f"plugin {self.name}: unknown hook {hook!r} ignored")
            return
        if not callable(callback):
            log(f"plugin {self.name}: hook {hook} is not callable")
            return
        self._registry.hooks[hook].append((self.name, callback))


class Plugins:
    def __init__(self):
        self.hooks = {name: [] for name in HOOK_NAMES}
        self.loaded = []

    def fire(self, hook, **kwargs):
        for name, callback in list(self.hooks.get(hook, [])):
            try:
                callback(**kwargs)
            except Exception as e:  # any fault of a plugin stays inside it
                log(f"plugin {name}: {hook} raised {type(e).__name__}: {e}")


def _valid_name(name):
    return bool(name) and not name.startswith(".") and "/" not in name and "\\" not in name and "\0" not in name


def load(folder, names, home):
    registry = Plugins()
    for name in names:
        if not _valid_name(name):
            log(f"plugin name {name!r} refused")
            continue
        path = os.path.join(folder, name)
        init = os.path.join(path, "__init__.py")
        manifest = os.path.join(path, "plugin.yaml")
        if not os.path.isfile(init) or not os.path.isfile(manifest):
            log(f"plugin {name}: plugin.yaml or __init__.py missing in {path}")
            continue
        try:
            with open(manifest, encoding="utf-8") as f:
                meta = yaml.safe_load(f)
            if not isinstance(meta, dict):
                raise ValueError("plugin.yaml is not a mapping")
            module_name = "runabout_plugin_" + re.sub(r"[^0-9A-Za-z_]", "_", name)
            spec = importlib.util.spec_from_file_location(module_name, init, submodule_search_locations=[path])
            module = importlib.util.module_from_spec(spec)
            sys.modules[module_name] = module
            spec.loader.exec_module(module)
            register = getattr(module, "register", None)
            if not callable(register):
                raise ValueError("no register(ctx)")
            register(PluginContext(registry, name, path, home))
            registry.loaded.append(name)
            log(f"plugin {name} {meta.get('version', '')} loaded")
        except Exception as e:  # a broken plugin must not stop the runtime
            sys.modules.pop("runabout_plugin_" + re.sub(r"[^0-9A-Za-z_]", "_", name), None)
            log(f"plugin {name} not loaded: {type(e).__name__}: {e}")
    return registry
