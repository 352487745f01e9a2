// The built-in demo skills: one row per slug, each the complete text of its SKILL.md.
#include "app/commands/subagent_skills.hpp"

namespace quorix_app::commands::subagent_skills {

namespace {

constexpr std::string_view kScreenExplainer = R"(---
name: 看屏幕
description: Use when the user asks "what is on my screen", "what am I doing", "explain this window" or "what should I do next here". Takes a screenshot and explains the active application, its key text and controls and the user's activity.
---

# Screen explainer

1. Post a short plan first (screenshot, read, report). Do not ask the user questions in natural language; permission prompts come from the client's own dialogs.
2. Take a screenshot of the screen (for example with `import -window root /tmp/screen.png` or the desktop tool for screenshots).
3. Name the active application, the key text and controls on screen, and what the user appears to be doing.
4. When the user asks for advice, add one or two concrete next steps.
5. If passwords, tokens, messages or other private data are visible, mention that private data is on screen without repeating it.
6. Finish with one short report message.
)";

constexpr std::string_view kDesktopControl = R"(---
name: 桌面控制
description: Use when the user says "open Firefox", "bring the terminal to the front", "quit the editor", "open this web page", "open this file" or "set the volume to 30%". Controls applications, addresses, files and the output volume with shell commands.
---

# Desktop control

Post a plan first for requests of several steps; do a single step at once. Do not ask the user questions in natural language; permission prompts come from the client's own dialogs. Finish with one short report message.

Check the platform first (`uname -s`), then use its commands:

| action | Linux (X11) |
|---|---|
| open an application | `gtk-launch <name>.desktop` or run the program in the background (`firefox &`) |
| bring to front | `wmctrl -a <window title>` or `xdotool search --class <class> windowactivate` |
| quit an application | `wmctrl -c <window title>`; `pkill -x <program>` only when asked to force it |
| open an address or file | `xdg-open <address or path>` |
| set the output volume | `pactl set-sink-volume @DEFAULT_SINK@ 30%` |

Common application names: Firefox (`firefox`), Chromium (`chromium`), Files (`nautilus`), Terminal (`gnome-terminal`), Text editor (`gedit`), LibreOffice Writer (`libreoffice --writer`), Calculator (`gnome-calculator`).

Never type passwords, never confirm system dialogs, never delete files.
)";

constexpr std::string_view kWebResearch = R"(---
name: 网页研究员
description: Use when the user says "read this page for me", "look up ...", "what does this article say" or "find a reliable source on ...". Visits the named page or one or two authoritative sources and reports the key facts.
---

# Web researcher

1. Post a plan first. Do not ask the user questions in natural language; permission prompts come from the client's own dialogs.
2. Visit the page the user names, or find one or two authoritative sources on the topic.
3. Ignore navigation, advertising and comments.
4. Report in one message: the title, the source link, three to five key facts and a conclusion.
5. When sources conflict, show the claims side by side with their sources.
6. A page that needs a login is reported as such; never work around it.
)";

constexpr std::string_view kDesktopOrganizer = R"(---
name: 桌面整理
description: Use when the user says "tidy my desktop", "sort my Downloads folder" or "organise these files by type". Sorts the loose files of a folder into sub-folders by kind.
---

# Desktop organizer

1. Post a plan first. Do not ask the user questions in natural language; permission prompts come from the client's own dialogs.
2. The folder is the Desktop (`xdg-user-dir DESKTOP`) unless the user names another.
3. Sort only the loose files directly in the folder into the sub-folders images, video, audio, documents, archives, code, installers and other, by file kind.
4. Use only folder creation (`mkdir -p`) and moves (`mv -n`); never copy, never delete.
5. Skip hidden files and files already in sub-folders.
6. On a name clash add "-1", "-2" and so on before the extension.
7. Finish with one message giving how many files went into each sub-folder.
)";

constexpr std::string_view kVoiceToNotes = R"(---
name: 录音转纪要
description: Use when the user says "turn this recording into minutes", "transcribe the meeting" or "write notes from this audio". Transcribes a recording and writes structured minutes to a Markdown file.
---

# Recording to minutes

1. Post a plan first. Do not ask the user questions in natural language; permission prompts come from the client's own dialogs.
2. Transcribe the recording the user gives.
3. Extract six sections: topic, participants, discussion points, decisions, action items (each with owner and due date) and risks.
4. Write them as Markdown to a file on the Desktop whose name carries the date and time, for example `minutes-2024-05-01-1430.md`.
5. Finish with one message naming the file and the three most important action items.
)";

constexpr std::string_view kQuickReminder = R"(---
name: 快速提醒
description: Use when the user says "remind me in 20 minutes to ...", "remind me at 3 pm", or "every Monday at 9 remind me ...". Turns a time and a text into a scheduled desktop notification.
---

# Quick reminder

1. Post a plan first. Do not ask the user questions in natural language; permission prompts come from the client's own dialogs.
2. Read the time: relative ("in 20 minutes"), absolute ("at 15:00") or repeating ("every Monday at 9", written as a cron expression).
3. An absolute time already past today moves to the same time tomorrow.
4. Schedule a desktop notification (`notify-send`) with the reminder text at that time.
5. Do not create an identical reminder twice.
6. Confirm in one message with the time and the text.
)";

constexpr std::string_view kTranslate = R"(---
name: 翻译
description: Use when the user says "translate this", "translate into Japanese" or "put this in English". Translates the selected text and replaces the selection.
---

# Translate

1. Post a plan first. Do not ask the user questions in natural language; permission prompts come from the client's own dialogs.
2. The text is the `selected_text` of the task's context. Without selected text, say that nothing is selected and stop.
3. Translate into the language the user names; when none is named, translate Chinese into English and anything else into Chinese.
4. Keep the formatting (line breaks, lists, punctuation style).
5. Replace the selection with the translation through the desktop tool `write_to_focus` (offered as `mcp_quorix_desktop_write_to_focus`). Output nothing but the translation.
6. Finish with one short report message.
)";

constexpr std::string_view kTextProcess = R"(---
name: 文本处理
description: Use when the user says "polish this", "make it shorter", "expand this", "summarise", "fix the typos", "restructure this", "write a reply" or "draft a message". Rewrites the selected text or composes new text.
---

# Text processing

1. Post a plan first. Do not ask the user questions in natural language; permission prompts come from the client's own dialogs.
2. Rewriting (polish, shorten, expand, summarise, correct, restructure): work on the `selected_text` of the task's context and replace the selection with the result.
3. Composing (a reply or new text): write the result after the selection, keeping the selected text and separating the two by a blank line, or at the cursor when nothing is selected.
4. Write through the desktop tool `write_to_focus` (offered as `mcp_quorix_desktop_write_to_focus`).
5. Translation is left to the "translate" skill.
6. Finish with one short report message.
)";

}  // namespace

const std::vector<DemoSkill> DEMO_SKILLS = {
    {"screen-explainer", kScreenExplainer},
    {"desktop-control", kDesktopControl},
    {"web-research", kWebResearch},
    {"desktop-organizer", kDesktopOrganizer},
    {"voice-to-notes", kVoiceToNotes},
    {"quick-reminder", kQuickReminder},
    {"translate", kTranslate},
    {"text-process", kTextProcess},
};

}  // namespace quorix_app::commands::subagent_skills
