// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The yardsticks of the whole-station benchmarks: a bare GTK + WebKitGTK window with the
// station window's size, background and web-view settings, which prints "loaded" once
// its page has loaded and ends when the window is closed.
//
//   bare_window [--poll MS] [--meter none|width|width-aria|transform|canvas] [--level-ms MS]
//               [--acceleration never|on-demand|always] [--reply value|text]
//
// Without options the page is static. With --poll the page asks the program for a
// snapshot every MS milliseconds through a reply message handler, as the station's page
// does, and redraws one line from it: the cheapest form of that polling. --meter adds
// the station's level meter to that page, drawn by the bar's width or by a transform of
// a bar on a layer of its own or on a canvas, from a level that the program moves every --level-ms
// milliseconds (default 20, one per voice frame) as it moves while someone talks;
// width-aria also sets the meter's value for assistive technology, as the station's page
// does.
// --acceleration picks WebKit's hardware-acceleration policy (default never, as the
// station). --reply text sends the snapshot as JSON text, which the page parses, instead
// of a value built from it in the program (the default).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Options {
    int pollMs = 0;
    std::string meter = "none";
    int levelMs = 20;
    bool text = false;
    WebKitHardwareAccelerationPolicy acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
};

gint64 started = 0;
int levelMs = 20;
bool textReply = false;

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
    gtk_main_quit();
    return TRUE;
}

void onLoad(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
    if (ev != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded\n");
    std::fflush(stdout);
}

// The snapshot: the station's members, with a level that moves like speech (a new
// peak every levelMs) when a meter is drawn.
gboolean onState(WebKitUserContentManager*, JSCValue* arg, WebKitScriptMessageReply* reply, gpointer meter) {
    const gint64 step = (g_get_monotonic_time() - started) / (gint64(levelMs) * 1000);
    const int level = meter ? int(16000 + 12000 * std::sin(double(step) * 0.7)) : 0;
    const std::string json =
        "{\"connection\":\"Connected\",\"detail\":\"Idle\",\"callsign\":\"Q0AAA\",\"talkGroup\":91,"
        "\"protocol\":\"2.0\",\"talker\":\"\",\"transmitting\":false,\"needsConfig\":false,\"configOpen\":false,"
        "\"micLevel\":" +
        std::to_string(level) + "}";
    JSCContext* js = jsc_value_get_context(arg);
    JSCValue* v = textReply ? jsc_value_new_string(js, json.c_str()) : jsc_value_new_from_json(js, json.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

// The meter as the station's page draws it: a track with a bar, the bar's extent from
// the peak on a -60 ... 0 dB scale.
std::string meterMarkup(const std::string& mode) {
    if (mode == "canvas")
        return "<style>.meter{height:8px;width:300px;border-radius:4px;border:1px solid #2c353e;overflow:hidden}"
               "canvas{display:block}</style><div class=meter><canvas id=bar width=300 height=8></canvas></div>";
    const bool transform = mode == "transform";
    return std::string(
               "<style>.meter{position:relative;height:8px;width:300px;border-radius:4px;"
               "background:#1d242b;border:1px solid #2c353e;overflow:hidden}"
               ".bar{height:100%;background:#52b788;") +
           (transform ? "width:100%;transform-origin:0 0;transform:scaleX(0);will-change:transform}" : "width:0}") +
           "</style><div class=meter role=meter aria-label=Level aria-valuemin=-60 aria-valuemax=0 aria-valuenow=-60>"
           "<div class=bar id=bar></div></div>";
}

std::string page(const Options& o) {
    if (o.pollMs <= 0) return "<!doctype html><html><body></body></html>";
    const bool meter = o.meter != "none";
    const std::string draw =
        !meter ? ""
        : o.meter == "canvas"
            ? "const x = Math.round(Math.max(0, (db + 60) / 60) * 300);"
              " if (bar.x !== x) { const c = bar.getContext('2d'); c.fillStyle = '#1d242b';"
              " c.fillRect(0, 0, 300, 8); c.fillStyle = '#52b788'; c.fillRect(0, 0, x, 8); bar.x = x; }"
        : o.meter == "transform"
            ? "const f = Math.max(0, (db + 60) / 60).toFixed(3);"
              " if (bar.dataset.f !== f) { bar.dataset.f = f; bar.style.transform = 'scaleX(' + f + ')'; }"
            : "const w = Math.max(0, (db + 60) / 60 * 100).toFixed(1) + '%';"
              " if (bar.style.width !== w) bar.style.width = w;";
    // width-aria: the station's meter also tells its value to assistive technology.
    const std::string aria = o.meter != "width-aria" ? ""
                                                     : " const n = String(Math.round(Math.max(-60, db)));"
                                                       " if (meter.getAttribute('aria-valuenow') !== n) {"
                                                       " meter.setAttribute('aria-valuenow', n);"
                                                       " meter.setAttribute('aria-valuetext', n + ' dB'); }";
    return "<!doctype html><html><body style=\"background:#101418;color:#f2f4f6\"><p id=s>Idle</p>" +
           (meter ? meterMarkup(o.meter) : std::string()) +
           "<script>const h = window.webkit.messageHandlers.bare; const bar = document.getElementById('bar');"
           " const meter = document.querySelector('.meter');"
           "setInterval(async () => { const s = " +
           (o.text ? std::string("JSON.parse(await h.postMessage('null'));")
                   : std::string("await h.postMessage(null);")) +
           " const t = s.connection + ' ' + s.detail; const p = document.getElementById('s');"
           " if (p.textContent !== t) p.textContent = t;"
           " const db = s.micLevel > 0 ? 20 * Math.log10(s.micLevel / 32767) : -60; " +
           draw + aria + " }, " + std::to_string(o.pollMs) + ");</script></body></html>";
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--poll") {
            o.pollMs = std::atoi(v.c_str());
        } else if (a == "--meter" &&
                   (v == "none" || v == "width" || v == "width-aria" || v == "transform" || v == "canvas")) {
            o.meter = v;
        } else if (a == "--level-ms") {
            o.levelMs = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--reply" && (v == "value" || v == "text")) {
            o.text = v == "text";
        } else if (a == "--acceleration" && v == "never") {
            o.acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
        } else if (a == "--acceleration" && v == "on-demand") {
            o.acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
        } else if (a == "--acceleration" && v == "always") {
            o.acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
        } else {
            return false;
        }
    }
    return o.meter == "none" || o.pollMs > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bare_window [--poll MS] [--meter none|width|width-aria|transform|canvas] [--level-ms MS]\n"
                     "                   [--acceleration never|on-demand|always] [--reply value|text]\n"
                     "                   (--meter needs --poll)\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bare_window: cannot open the display\n");
        return 1;
    }
    started = g_get_monotonic_time();
    levelMs = o.levelMs;
    textReply = o.text;

    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings =
        webkit_settings_new_with_settings("hardware-acceleration-policy", o.acceleration, "enable-developer-extras",
                                          FALSE, "enable-webgl", FALSE, "enable-page-cache", FALSE, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(onState),
                     o.meter != "none" ? GINT_TO_POINTER(1) : nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    GdkRGBA bg = {0x10 / 255.0, 0x14 / 255.0, 0x18 / 255.0, 1};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), nullptr);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "bare-window");
    gtk_window_set_default_size(GTK_WINDOW(win), 420, 480);
    g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), nullptr);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    webkit_web_view_load_html(view, page(o).c_str(), "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    gtk_widget_destroy(win);
    return 0;
}
