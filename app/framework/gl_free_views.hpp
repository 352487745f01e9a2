#pragma once
// The application process draws its windows without GL. Every view runs with hardware
// acceleration off: its page is painted in the web process (the avatar's WebGL too, which the
// web process draws with its own GL into the page) and handed over in shared memory, which GTK
// paints with cairo. Left alone, GTK 3 still opens GLX when it opens an X display (to pick its
// visuals), and WebKit opens an EGL display when it starts a web process (to name the render
// node and to try the driver). Either one maps the GL driver into this process for nothing:
// with Mesa's software renderer that is libLLVM, some 50 MB resident. These variables, set
// before GTK and WebKit start, keep both away.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix_app::gl_free_views {

// The render node WebKit hands to the web process: the lowest-numbered renderD<N> of `dri`
// (the names in /dev/dri), the one WebKit itself falls back to. With none there, the usual path
// of the first node: it does not open, which is what the web process makes of a machine that
// has no render node.
std::string render_node(const std::vector<std::string>& dri);

// The variables, with the render node of this machine's /dev/dri.
std::vector<std::pair<std::string, std::string>> variables();
std::vector<std::pair<std::string, std::string>> variables(std::string render_node);

// Sets each variable the user has not set (a value the user chose stays, even an empty one);
// the names it set. take_back() removes them again once WebKit has read them, so that the
// programs the application starts later (the browser through xdg-open, the agents) do not
// inherit them.
std::vector<std::string> set_unless_set(const std::vector<std::pair<std::string, std::string>>& wanted);
void take_back(const std::vector<std::string>& names);

}  // namespace quorix_app::gl_free_views
