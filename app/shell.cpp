// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/answer_watch.hpp"
#include "app/assets.hpp"
#include "app/calls.hpp"
#include "app/global_key.hpp"
#include "app/key_repeat.hpp"
#include "app/key_repeat_x11.hpp"
#include "app/meter_draw.hpp"
#include "app/meter_place.hpp"
#include "app/window_size.hpp"
#include "internal/locks/mutex.hpp"

namespace app {
namespace {

using Json = nlohmann::json;

constexpr const char* kHandler = "orvalink";
constexpr int kWorkers = 3;
// The notifications kept for their action at most.
constexpr size_t kMaxNotes = 16;
// How long a resize may take to show up before its promise settles anyway.
constexpr guint kResizeWaitMs = 300;
// How often the meter the window draws follows the peak, and held answers of a watched
// binding are looked at.
constexpr guint kTickMs = 100;

// A finished call, answered on the main loop.
struct Done {
    // Both pointers own a reference, taken in onMessage; answerOnMain gives them back through
    // release.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    errors::Result<std::string> result;
};

void release(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
}

// The result goes to the page as JSON text, which the bridge parses: a string crosses to
// the web process as it is, where a value built here would be built, serialised and
// built again there.
void answer(WebKitScriptMessageReply* reply, JSCContext* js, const errors::Result<std::string>& result) {
    if (!result) {
        webkit_script_message_reply_return_error_message(reply, result.error().what());
        return;
    }
    JSCValue* v = jsc_value_new_string(js, result->c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

gboolean answerOnMain(gpointer data) {
    std::unique_ptr<Done> d(static_cast<Done*>(data));
    answer(d->reply, d->js, d->result);
    release(d->reply, d->js);
    return G_SOURCE_REMOVE;
}

// Runs a bound operation on a worker; errors and exceptions become the page's rejection.
errors::Result<std::string> invoke(const Binding& op, const std::string& arg) {
    try {
        return op(arg);
    } catch (const std::exception& e) {
        return errors::fail(e.what());
    } catch (...) {
        return errors::fail("the operation failed");
    }
}

// quit() may be called from any thread, also late; it reaches the shell only while the
// shell is still there.
struct QuitLink {
    locks::Mutex mu;
    GMainLoop* loop ORVA_GUARDED_BY(mu) = nullptr;
    GtkWidget* window ORVA_GUARDED_BY(mu) = nullptr;
};

gboolean quitOnMain(gpointer data) {
    // Takes over the shared pointer that the quit function put on the heap. The lock below is
    // declared later and so is released first, before the record with its mutex can be freed.
    std::unique_ptr<std::shared_ptr<QuitLink>> link(static_cast<std::shared_ptr<QuitLink>*>(data));
    locks::MutexLock l((*link)->mu);
    if ((*link)->window) gtk_widget_hide((*link)->window);
    if ((*link)->loop) g_main_loop_quit((*link)->loop);
    return G_SOURCE_REMOVE;
}

// setGlobalKey may be called from any thread, also late; the key is set on the main
// loop while the shell is still there.
struct KeyLink {
    explicit KeyLink(GlobalKey* k) : key(k) {}
    locks::Mutex mu;
    GlobalKey* key ORVA_GUARDED_BY(mu);
};

struct KeyRequest {
    std::shared_ptr<KeyLink> link;
    std::string name;
    std::function<void(bool)> onKey;
    std::function<void(const std::string&)> onProblem;
};

gboolean setKeyOnMain(gpointer data) {
    std::unique_ptr<KeyRequest> r(static_cast<KeyRequest*>(data));
    // The link is cleared on this same thread, so the key stays while set runs.
    GlobalKey* key = nullptr;
    {
        locks::MutexLock l(r->link->mu);
        // The lock covers only the read. set may call the completion callback at once, and that
        // leads into the station, so it runs without the lock.
        key = r->link->key;
    }
    if (!key) return G_SOURCE_REMOVE;
    key->set(r->name, std::move(r->onKey), [done = std::move(r->onProblem)](const std::string& problem) {
        if (done) done(problem);
    });
    return G_SOURCE_REMOVE;
}

// notify may be called from any thread, also late; the notification is shown on the main
// loop while the shell is still there.
struct Shell;
struct NotifyLink {
    locks::Mutex mu;
    Shell* shell ORVA_GUARDED_BY(mu) = nullptr;
};

struct NotifyRequest {
    std::shared_ptr<NotifyLink> link;
    std::string title, body;
};

// A call answered later (a resize, a held ask), holding a reference to its reply.
struct PendingCall {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
};

struct Shell {
    const ShellOptions& opts;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Answers go back to the main loop through g_idle_add.
    Calls workers{kWorkers};
    std::shared_ptr<QuitLink> quit = std::make_shared<QuitLink>();
    std::vector<PendingCall> resizes;
    guint resizeTimer = 0;
    std::map<std::string, AnswerWatch<PendingCall>> watches;  // by operation
    std::optional<std::pair<int, int>> closingSize;           // the size to remember, taken at close
    KeyRepeatFilter spaceRepeats;
    std::optional<ServerRepeatDrop> serverRepeats;  // made once the display is open
    // Whether the window has the focus and is not minimised (read from any thread).
    std::shared_ptr<std::atomic<bool>> inFront = std::make_shared<std::atomic<bool>>(false);
    bool iconified = false;
    std::vector<NotifyNotification*> notes;  // shown and not yet closed
    // The level meter the window draws over the page (ShellOptions::meterPeak): where,
    // in which colours (background, line, track, bar, clip), the bar last drawn, and
    // the timer that follows the peak while the meter is placed and the window shows.
    GtkWidget* meterArea = nullptr;
    std::optional<MeterPlace> meter;
    MeterColours meterColours{};
    MeterBar meterDrawn;
    bool meterPainted = false;  // the window shows meterDrawn (no redraw is due)
    // One timer on the window's thread, every kTickMs while the meter moves or a call is
    // held (watches): two timers of the same period would wake the loop twice as often.
    guint tickTimer = 0;
    bool meterRuns = false;  // the meter is placed and the window shows
    bool watching = false;   // some call is held
    bool mapped = false;     // the window is on the screen (a desktop unmaps it when minimised)

    explicit Shell(const ShellOptions& o) : opts(o) {}

    void updateFront() {
        inFront->store(gtk_widget_get_visible(window) && gtk_window_is_active(GTK_WINDOW(window)) && !iconified,
                       std::memory_order_relaxed);
    }

    void settleResizes() {
        if (resizeTimer) g_source_remove(resizeTimer);
        resizeTimer = 0;
        // Takes the list out before answering and leaves the member empty. One new size settles
        // all the waiting promises together.
        auto pending = std::move(resizes);
        resizes.clear();
        for (auto& p : pending) {
            answer(p.reply, p.js, std::string("null"));
            release(p.reply, p.js);
        }
    }

    // Answers the held calls whose answer changed or whose time is up; true while some
    // are still held.
    bool answerWatches() {
        const gint64 now = g_get_monotonic_time();
        bool waiting = false;
        for (auto& [op, w] : watches) {
            if (!w.Holding()) continue;
            const auto result = invoke(opts.bindings.at(op), "null");
            waiting = w.Look(result, now, [&](const PendingCall& h) {
                answer(h.reply, h.js, result);
                release(h.reply, h.js);
            }) || waiting;
        }
        return waiting;
    }

    // At the end: the held calls are let go unanswered (the page goes with the window).
    void dropWatches() {
        watching = false;
        syncTick();
        for (auto& [op, w] : watches) w.Drop([](const PendingCall& h) { release(h.reply, h.js); });
    }

    // Shows or hides the meter and moves it only while it can be seen.
    void syncMeter();
    // Runs the tick while it has something to do.
    void syncTick();

    std::string sizeJson() {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window), &w, &h);
        return Json{{"w", w}, {"h", h}}.dump();
    }
};

// Moves the bar by drawing only the pixels it gained or gave back (meterStep), straight
// onto the meter's own window under X, in the timer's own wake-up: a redraw through GTK
// takes two or three more wake-ups of the main loop (its frame clock, the copy of the
// frame it drew off the screen), each costing more than the drawing. False: the meter
// must be redrawn as a whole.
bool moveBarInPlace(Shell* s, const MeterBar& to) {
    GdkWindow* win = gtk_widget_get_window(s->meterArea);
    if (!s->meterPainted || win == nullptr || !gdk_window_has_native(win) || !gdk_window_is_viewable(win)) return false;
    const auto step = meterStep(*s->meter, s->meterColours, s->meterDrawn, to, gdk_window_get_scale_factor(win));
    if (!step) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cairo_t* cr = gdk_cairo_create(win);
    G_GNUC_END_IGNORE_DEPRECATIONS
    paintStep(cr, *step);
    cairo_destroy(cr);
    return true;
}

void meterTick(Shell* s) {
    if (!s->meter) return;
    const MeterPlace& m = *s->meter;
    const MeterBar bar = meterBar(s->opts.meterPeak(m.mic), m.width - 2 * m.border, m.floorDb, m.clipDb);
    if (bar != s->meterDrawn) {
        if (!moveBarInPlace(s, bar)) {
            s->meterPainted = false;
            gtk_widget_queue_draw(s->meterArea);
        }
        s->meterDrawn = bar;
    }
}

gboolean onTick(gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (s->meterRuns) meterTick(s);
    if (s->watching) s->watching = s->answerWatches();
    if (s->meterRuns || s->watching) return G_SOURCE_CONTINUE;
    s->tickTimer = 0;
    return G_SOURCE_REMOVE;
}

void Shell::syncTick() {
    const bool want = meterRuns || watching;
    if (want && !tickTimer) {
        tickTimer = g_timeout_add(kTickMs, onTick, this);
    } else if (!want && tickTimer) {
        g_source_remove(tickTimer);
        tickTimer = 0;
    }
}

void Shell::syncMeter() {
    if (!meterArea) return;
    if (meter) {
        gtk_widget_set_margin_start(meterArea, meter->x);
        gtk_widget_set_margin_top(meterArea, meter->y);
        gtk_widget_set_size_request(meterArea, meter->width, meter->height);
        gtk_widget_show(meterArea);
        meterPainted = false;
        gtk_widget_queue_draw(meterArea);
    } else {
        gtk_widget_hide(meterArea);
    }
    const bool run = meter && mapped && !iconified;
    if (run != meterRuns) {
        meterRuns = run;
        syncTick();
        if (run) meterTick(this);
    }
}

gboolean drawMeter(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (!s->meter) return TRUE;
    paintMeter(cr, *s->meter, s->meterColours, s->meterDrawn);
    s->meterPainted = true;
    return TRUE;
}

// Under X the meter gets a window of the display's own: moving the bar then redraws the
// bar alone, where a window inside the page's had the page under it drawn again each
// time (the meter is opaque). Measured: about 0.2–0.5 % of a core less while it moves.
void meterOwnWindow(GtkWidget* area, gpointer) {
    const GType x11 = g_type_from_name("GdkX11Display");
    if (x11 && G_TYPE_CHECK_INSTANCE_TYPE(gtk_widget_get_display(area), x11))
        gdk_window_ensure_native(gtk_widget_get_window(area));
}

// window.placeMeter(place): the window draws the page's level meter where the page
// says (null: no longer).
void placeMeter(Shell* s, const Json& arg, WebKitScriptMessageReply* reply, JSCContext* js) {
    if (!s->opts.meterPeak || !s->meterArea) {
        webkit_script_message_reply_return_error_message(reply, "no meter in this window");
        return;
    }
    auto place = meterPlaceFromJson(arg);
    MeterColours colours{};
    if (place && *place) {
        const MeterPlace& m = **place;
        const std::string* names[] = {&m.background, &m.line, &m.track, &m.bar, &m.clip};
        for (size_t i = 0; i < colours.size(); ++i) {
            GdkRGBA c{};
            if (!gdk_rgba_parse(&c, names[i]->c_str())) place = errors::fail("bad meter colour");
            colours[i] = {c.red, c.green, c.blue, c.alpha};
        }
    }
    if (!place) {
        webkit_script_message_reply_return_error_message(reply, place.error().what());
        return;
    }
    const bool drawn = place->has_value();
    s->meter = std::move(*place);
    s->meterColours = colours;
    s->meterDrawn = {};
    s->syncMeter();
    if (s->opts.onMeterPlaced) s->opts.onMeterPlaced(drawn);
    answer(reply, js, std::string("null"));
}

// A page that loads anew (or whose web process ended) has placed no meter yet.
void takeMeterAway(Shell* s) {
    if (!s->meter) return;
    s->meter.reset();
    s->syncMeter();
    if (s->opts.onMeterPlaced) s->opts.onMeterPlaced(false);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    if (ev == WEBKIT_LOAD_STARTED) takeMeterAway(static_cast<Shell*>(data));
}

void onWebProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    takeMeterAway(static_cast<Shell*>(data));
}

gboolean onMapChange(GtkWidget*, GdkEvent* ev, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    s->mapped = ev->type == GDK_MAP;
    s->syncMeter();
    return FALSE;
}

// An inline call: answered now, or, for a watched binding asked for a change, held while
// the answer is the one the page already has.
void answerInline(Shell* s, const std::string& op, const Binding& bound, const Json& arg,
                  WebKitScriptMessageReply* reply, JSCContext* js) {
    const auto result = invoke(bound, arg.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (s->opts.watchedBindings.count(op) == 0) {
        answer(reply, js, result);
        return;
    }
    PendingCall call{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))};
    if (s->watches[op].Ask(arg, result, call, g_get_monotonic_time())) {
        if (!s->watching) {
            s->watching = true;
            s->syncTick();
        }
        return;
    }
    release(call.reply, call.js);
    answer(reply, js, result);
}

gboolean resizeTimedOut(gpointer data) {
    auto* s = static_cast<Shell*>(data);
    // Returning G_SOURCE_REMOVE already ends this timer; clearing the id keeps settleResizes from
    // removing it a second time.
    s->resizeTimer = 0;
    s->settleResizes();
    return G_SOURCE_REMOVE;
}

gboolean resizeShown(gpointer data) {
    static_cast<Shell*>(data)->settleResizes();
    return G_SOURCE_REMOVE;
}

gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    // Answer after GTK has taken the new size in.
    if (!s->resizes.empty()) g_idle_add(resizeShown, s);
    return FALSE;
}

// The window is never made larger than the work area of its monitor (the screen less the
// panels), less the frame the window manager draws around it: a page taller than that
// scrolls inside the window. clientHeight is the window's present height without frame.
void capToWorkArea(GtkWidget* window, int clientHeight, int& w, int& h) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* gw = gtk_widget_get_window(window);
    GdkMonitor* monitor =
        gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int frameW = 0, frameH = 0;
    if (gw) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gw, &frame);
        frameW = std::max(0, frame.width - gdk_window_get_width(gw));
        frameH = std::max(0, frame.height - clientHeight);
    }
    if (area.width > frameW) w = std::min(w, area.width - frameW);
    if (area.height > frameH) h = std::min(h, area.height - frameH);
}

// window.setSize(w, h): settles once the window reports a new size, or after a short
// wait when the size does not change (already that size, or held by the minimum).
void setSize(Shell* s, const Json& arg, WebKitScriptMessageReply* reply, JSCContext* js) {
    auto num = [&](const char* k) -> int {
        if (!arg.is_object() || !arg.contains(k) || !arg[k].is_number()) return 0;
        return static_cast<int>(std::clamp(arg[k].get<double>(), 1.0, 16384.0));
    };
    int w = num("w"), h = num("h");
    if (w <= 0 || h <= 0) {
        webkit_script_message_reply_return_error_message(reply, "bad window size");
        return;
    }
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(s->window), &cw, &ch);
    capToWorkArea(s->window, ch, w, h);
    gtk_window_resize(GTK_WINDOW(s->window), w, h);
    if (cw == w && ch == h) {
        answer(reply, js, std::string("null"));
        return;
    }
    s->resizes.push_back({webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))});
    if (!s->resizeTimer) s->resizeTimer = g_timeout_add(kResizeWaitMs, resizeTimedOut, s);
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    JSCContext* js = jsc_value_get_context(value);
    // The bridge sends each call as JSON text.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    Json msg = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "bad call");
        return TRUE;
    }
    const std::string op = msg["op"].get<std::string>();
    const Json arg = msg.contains("arg") ? msg["arg"] : Json();
    if (op == "window.getSize") {
        answer(reply, js, s->sizeJson());
        return TRUE;
    }
    if (op == "window.setSize") {
        setSize(s, arg, reply, js);
        return TRUE;
    }
    if (op == "window.placeMeter") {
        placeMeter(s, arg, reply, js);
        return TRUE;
    }
    auto it = s->opts.bindings.find(op);
    if (it == s->opts.bindings.end()) {
        webkit_script_message_reply_return_error_message(reply, ("no such operation: " + op).c_str());
        return TRUE;
    }
    if (s->opts.inlineBindings.count(op) != 0) {
        answerInline(s, op, it->second, arg, reply, js);
        return TRUE;
    }
    auto* r = webkit_script_message_reply_ref(reply);
    auto* c = JSC_CONTEXT(g_object_ref(js));
    const Binding* bound = &it->second;
    std::string argText = arg.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The push-to-talk keys take effect in the order the page sent them.
    bool ordered = s->opts.orderedBindings.count(op) != 0;
    s->workers.push({[bound, argText = std::move(argText), r, c] {
                         g_idle_add(answerOnMain, new Done{r, c, invoke(*bound, argText)});
                     },
                     [r, c] { release(r, c); }},
                    ordered);
    return TRUE;
}

// Repeats of a held Space stop here (see key_repeat.hpp); TRUE keeps an event from
// the web view.
gboolean onKeyPress(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    return !s->spaceRepeats.Press(ev->hardware_keycode, ev->keyval == GDK_KEY_space);
}

gboolean onKeyRelease(GtkWidget*, GdkEventKey* ev, gpointer data) {
    static_cast<Shell*>(data)->spaceRepeats.Release(ev->hardware_keycode);
    return FALSE;
}

gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<Shell*>(data)->spaceRepeats.FocusLost();
    return FALSE;
}

// Closing the window, or being asked to end: the size is remembered and the loop ends.
void closeWindow(Shell* s) {
    if (!s->opts.stateDir.empty() && (!s->opts.keepSize || s->opts.keepSize())) {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(s->window), &w, &h);
        s->closingSize = std::make_pair(w, h);
    }
    gtk_widget_hide(s->window);
    g_main_loop_quit(s->loop);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    closeWindow(static_cast<Shell*>(data));
    return TRUE;  // the window is destroyed once the shut-down is done
}

// SIGTERM (a logout, a session or service manager) and SIGINT (a terminal) end the
// program as closing the window does. GLib turns the signal into a main-loop event, so
// the shut-down runs on this thread as it does for a close.
gboolean onEndSignal(gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (g_main_loop_is_running(s->loop)) closeWindow(s);
    return G_SOURCE_CONTINUE;
}

void onActive(GObject*, GParamSpec*, gpointer data) { static_cast<Shell*>(data)->updateFront(); }

gboolean onWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    s->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s->updateFront();
    s->syncMeter();
    return FALSE;
}

// The user activated a notification: the window comes to the front, with the
// activation token the desktop handed over (Wayland needs one to give the focus).
void onNotificationAction(NotifyNotification* n, char*, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (const char* token = notify_notification_get_activation_token(n); token && *token)
        gtk_window_set_startup_id(GTK_WINDOW(s->window), token);
    gtk_window_present(GTK_WINDOW(s->window));
}

// Lets go of a notification the shell keeps for its action.
void forget(Shell& s, NotifyNotification* n) {
    g_signal_handlers_disconnect_by_data(n, &s);
    notify_notification_clear_actions(n);
    g_object_unref(n);
}

void onNotificationClosed(NotifyNotification* n, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    auto it = std::find(s->notes.begin(), s->notes.end(), n);
    if (it == s->notes.end()) return;
    s->notes.erase(it);
    g_object_unref(n);
}

gboolean notifyOnMain(gpointer data) {
    std::unique_ptr<NotifyRequest> r(static_cast<NotifyRequest*>(data));
    Shell* s = nullptr;
    {
        locks::MutexLock l(r->link->mu);
        s = r->link->shell;
    }
    if (!s) return G_SOURCE_REMOVE;
    const char* icon = s->opts.appId.empty() ? nullptr : s->opts.appId.c_str();
    NotifyNotification* n = notify_notification_new(r->title.c_str(), r->body.c_str(), icon);
    if (icon) notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(icon));
    notify_notification_add_action(n, "default", "Show", onNotificationAction, s, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(onNotificationClosed), s);
    // Without a notification service (no session bus, nobody serving it) nothing is shown.
    if (!notify_notification_show(n, nullptr)) {
        g_object_unref(n);
        return G_SOURCE_REMOVE;
    }
    // A service that never reports them closed must not make the list grow: the oldest
    // can no longer bring the window up.
    if (s->notes.size() == kMaxNotes) {
        forget(*s, s->notes.front());
        s->notes.erase(s->notes.begin());
    }
    s->notes.push_back(n);
    return G_SOURCE_REMOVE;
}

void dropNotifications(Shell& s) {
    for (NotifyNotification* n : s.notes) forget(s, n);
    s.notes.clear();
}

void serveAsset(WebKitURISchemeRequest* req, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const Asset* a = findAsset(path);
    if (!a) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        return;
    }
    // The stream neither copies nor frees the bytes (no destroy function), so they must outlast
    // it.
    GInputStream* stream = g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
    webkit_uri_scheme_request_finish(req, stream, static_cast<gint64>(a->size), a->mime);
    g_object_unref(stream);
}

// Defines window.orvalink before the page's own scripts run (see frontend/dist/app.js).
std::string bridgeScript(const ShellOptions& opts) {
    Json names = Json::array();
    for (const auto& [name, op] : opts.bindings) names.push_back(name);
    return "(() => {\n"
           "  const handler = window.webkit.messageHandlers." +
           std::string(kHandler) +
           ";\n"
           "  const parse = (text) => {\n"
           "    try {\n"
           "      return JSON.parse(text);\n"
           "    } catch {\n"
           "      throw new Error('the result is not JSON');\n"
           "    }\n"
           "  };\n"
           "  const call = (op, arg) =>\n"
           "    handler.postMessage(JSON.stringify({ op, arg: arg === undefined ? null : arg })).then(parse);\n"
           "  const App = {};\n"
           "  for (const name of " +
           names.dump() +
           ") App[name] = (arg) => call(name, arg);\n"
           "  const Window = {\n"
           "    getSize: () => call('window.getSize'),\n"
           "    setSize: (w, h) => call('window.setSize', { w, h }),\n" +
           std::string(opts.meterPeak ? "    placeMeter: (place) => call('window.placeMeter', place),\n" : "") +
           "  };\n"
           "  Object.defineProperty(window, 'orvalink', {\n"
           "    value: Object.freeze({ App: Object.freeze(App), Window: Object.freeze(Window) }),\n"
           "  });\n"
           "})();\n";
}

WebKitWebView* makeView(Shell& s) {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, "app", serveAsset, nullptr, nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-developer-extras", FALSE,
        "enable-webgl", FALSE, "enable-page-cache", FALSE, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(onMessage), &s);
    std::string bridge = bridgeScript(s.opts);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);

    const uint8_t* bg = s.opts.background;
    GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    return view;
}

void paintWindow(GtkWidget* window, const uint8_t* bg) {
    char css[96];
    // The longest text, with three times 255 and 1.000, has 53 characters and fits the buffer.
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", bg[0], bg[1], bg[2],
                  bg[3] / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

std::string sizeFile(const ShellOptions& opts) {
    gchar* p = g_build_filename(g_get_user_state_dir(), opts.stateDir.c_str(), "window.json", nullptr);
    std::string out(p);
    g_free(p);
    return out;
}

// The page's title (it carries the station's state) becomes the window's.
void onTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    const gchar* title = webkit_web_view_get_title(view);
    // An empty title leaves the window's current one in place.
    if (title && *title) gtk_window_set_title(GTK_WINDOW(static_cast<Shell*>(data)->window), title);
}

void drainMainLoop() {
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {}
}

}  // namespace

errors::Status runShell(const ShellOptions& opts) {
    if (!opts.appId.empty()) g_set_prgname(opts.appId.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return errors::fail(std::string("cannot open the display") +
                            (display && *display ? std::string(" ") + display : ""));
    }
    // After the initialisation, which would set a capitalised class of its own.
    if (!opts.appId.empty()) gdk_set_program_class(opts.appId.c_str());

    Shell s(opts);
    s.loop = g_main_loop_new(nullptr, FALSE);
    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), opts.title.c_str());
    auto remembered =
        opts.stateDir.empty() ? std::nullopt : readWindowSize(sizeFile(opts), opts.minWidth, opts.minHeight);
    gtk_window_set_default_size(GTK_WINDOW(s.window), remembered ? remembered->first : opts.width,
                                remembered ? remembered->second : opts.height);
    GdkGeometry hints{};
    hints.min_width = opts.minWidth;
    hints.min_height = opts.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    paintWindow(s.window, opts.background);
    g_signal_connect(s.window, "delete-event", G_CALLBACK(onDelete), &s);
    g_signal_connect(s.window, "configure-event", G_CALLBACK(onConfigure), &s);
    g_signal_connect(s.window, "key-press-event", G_CALLBACK(onKeyPress), &s);
    s.serverRepeats.emplace(s.spaceRepeats);
    g_signal_connect(s.window, "key-release-event", G_CALLBACK(onKeyRelease), &s);
    g_signal_connect(s.window, "focus-out-event", G_CALLBACK(onFocusOut), &s);
    g_signal_connect(s.window, "notify::is-active", G_CALLBACK(onActive), &s);
    g_signal_connect(s.window, "window-state-event", G_CALLBACK(onWindowState), &s);
    notify_init(opts.title.c_str());
    auto notifyLink = std::make_shared<NotifyLink>();
    {
        locks::MutexLock l(notifyLink->mu);
        notifyLink->shell = &s;
    }

    s.view = makeView(s);
    g_signal_connect(s.view, "notify::title", G_CALLBACK(onTitle), &s);
    if (opts.meterPeak) {
        // The meter lies over the page where the page places it; it takes no input.
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(s.view));
        s.meterArea = gtk_drawing_area_new();
        gtk_widget_set_halign(s.meterArea, GTK_ALIGN_START);
        gtk_widget_set_valign(s.meterArea, GTK_ALIGN_START);
        gtk_widget_set_no_show_all(s.meterArea, TRUE);
        g_signal_connect(s.meterArea, "draw", G_CALLBACK(drawMeter), &s);
        g_signal_connect(s.meterArea, "realize", G_CALLBACK(meterOwnWindow), nullptr);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), s.meterArea);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), s.meterArea, TRUE);
        gtk_container_add(GTK_CONTAINER(s.window), overlay);
        g_signal_connect(s.window, "map-event", G_CALLBACK(onMapChange), &s);
        g_signal_connect(s.window, "unmap-event", G_CALLBACK(onMapChange), &s);
        g_signal_connect(s.view, "load-changed", G_CALLBACK(onLoadChanged), &s);
        g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(onWebProcessEnded), &s);
    } else {
        gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    }
    {
        locks::MutexLock l(s.quit->mu);
        s.quit->loop = s.loop;
        s.quit->window = s.window;
    }

    std::stop_source stop;
    ShellContext ctx{stop.get_token(),
                     [link = s.quit] { g_idle_add(quitOnMain, new std::shared_ptr<QuitLink>(link)); }};
    ctx.inFront = [front = s.inFront] { return front->load(std::memory_order_relaxed); };
    ctx.notify = [notifyLink](const std::string& title, const std::string& body) {
        g_idle_add(notifyOnMain, new NotifyRequest{notifyLink, title, body});
    };
    GlobalKey globalKey;
    auto keyLink = std::make_shared<KeyLink>(&globalKey);
    ctx.keyUnavailable = globalKey.unavailable();
    if (ctx.keyUnavailable.empty()) {
        ctx.setGlobalKey = [keyLink](const std::string& name, std::function<void(bool)> onKey,
                                     std::function<void(const std::string&)> onProblem) {
            g_idle_add(setKeyOnMain, new KeyRequest{keyLink, name, std::move(onKey), std::move(onProblem)});
        };
    }

    webkit_web_view_load_uri(s.view, "app://main/index.html");
    gtk_widget_show_all(s.window);
    gtk_widget_grab_focus(GTK_WIDGET(s.view));  // keys go to the page from the start
    if (opts.onStartup) opts.onStartup(ctx);

    const guint onTerm = g_unix_signal_add(SIGTERM, onEndSignal, &s);
    const guint onInt = g_unix_signal_add(SIGINT, onEndSignal, &s);
    g_main_loop_run(s.loop);

    // The shut-down hook comes first, so that it can end an over in progress while the
    // session still runs; the stop then cancels whatever is left.
    if (opts.onShutdown) opts.onShutdown(ctx);
    stop.request_stop();
    s.workers.stop();
    {
        locks::MutexLock l(s.quit->mu);
        s.quit->loop = nullptr;
        s.quit->window = nullptr;
    }
    {
        locks::MutexLock l(keyLink->mu);
        keyLink->key = nullptr;
    }
    {
        locks::MutexLock l(notifyLink->mu);
        notifyLink->shell = nullptr;
    }
    // Deliver answers and quit requests still queued on the main loop.
    drainMainLoop();
    s.settleResizes();
    s.dropWatches();
    takeMeterAway(&s);
    if (s.closingSize) writeWindowSize(sizeFile(opts), *s.closingSize);
    dropNotifications(s);
    gtk_widget_destroy(s.window);
    drainMainLoop();
    notify_uninit();
    g_source_remove(onTerm);
    g_source_remove(onInt);
    g_main_loop_unref(s.loop);
    return {};
}

}  // namespace app
