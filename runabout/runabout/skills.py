"""Skills: folders under PELION_HOME/skills holding a SKILL.md. The model sees each skill's name
and description; the whole text is read only when it asks for the skill."""

import os

MAX_DEPTH = 4
MAX_SKILL_BYTES = 256 * 1024


def _front_matter(text):
    lines = text.split("\n")
    name = description = None
    if not lines or lines[0].strip() != "---":
        return name, description
    for line in lines[1:]:
        line = line.rstrip("\r").strip()
        if line == "---":
            break
        if ":" not in line:
            continue
        key, value = line.split(":", 1)
        value = value.strip().strip('"').strip("'")
        if key.strip() == "name":
            name = value
        elif key.strip() == "description":
            description = value
    return name, description


def _read(path, limit=MAX_SKILL_BYTES):
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return ""


def discover(root):
    """[{slug, name, description, path}] sorted by slug."""
    found = []

    def walk(folder, slug, depth):
        if os.path.isfile(os.path.join(folder, "SKILL.md")):
            name, description = _front_matter(_read(os.path.join(folder, "SKILL.md"), 8192))
            found.append({"slug": slug, "name": name if name is not None else slug.rsplit("/", 1)[-1],
                          "description": description or "", "path": folder})
            return
        if depth > MAX_DEPTH:
            return
        try:
            entries = sorted(os.listdir(folder))
        except OSError:
            return
        for entry in entries:
            full = os.path.join(folder, entry)
            if entry.startswith(".") or not os.path.isdir(full):
                continue
            walk(full, f"{slug}/{entry}" if slug else entry, depth + 1)

    walk(root, "", 0) if os.path.isdir(root) else None
    return sorted((s for s in found if s["slug"]), key=lambda s: s["slug"].encode("utf-8"))


def load(root, wanted, skills):
    """The whole text of the skill named `wanted` (by slug or by name), with the list of the
    further files it brings; None when there is no such skill."""
    for skill in skills:
        if wanted in (skill["slug"], skill["name"]):
            text = _read(os.path.join(skill["path"], "SKILL.md"))
            extra = []
            for folder, dirs, files in os.walk(skill["path"]):
                dirs[:] = [d for d in dirs if not d.startswith(".")]
                for f in sorted(files):
                    rel = os.path.relpath(os.path.join(folder, f), skill["path"])
                    if rel != "SKILL.md":
                        extra.append(rel)
            if extra:
                text += "\n\n[files of this skill, in " + skill["path"] + ": " + ", ".join(extra[:50]) + "]"
            return text
    return None
