/* A bare WebKitGTK window with an empty page: the yardstick for the station window's
 * memory, CPU and start-up in the end-to-end benchmark. It uses the station window's
 * size, background and web-view settings, prints "loaded" once the page has loaded,
 * and ends when the window is closed.
 *
 *   bare_webview [--poll MS]
 *
 * With --poll the page asks the program for a small JSON state every MS milliseconds
 * and redraws one line from it, as the station's page does, which isolates the cost of
 * that polling from the rest of the station. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean on_delete(GtkWidget *w, GdkEvent *e, gpointer data) {
    (void)w, (void)e, (void)data;
    gtk_main_quit();
    return TRUE;
}

static void on_load(WebKitWebView *v, WebKitLoadEvent ev, gpointer data) {
    (void)v, (void)data;
    if (ev == WEBKIT_LOAD_FINISHED) {
        printf("loaded\n");
        fflush(stdout);
    }
}

static gboolean on_state(WebKitUserContentManager *m, JSCValue *arg, WebKitScriptMessageReply *reply, gpointer d) {
    (void)m, (void)d;
    JSCValue *v = jsc_value_new_from_json(jsc_value_get_context(arg),
                                          "{\"connection\":\"Connected\",\"detail\":\"Idle\",\"callsign\":\"Q0AAA\","
                                          "\"talkGroup\":91,\"protocol\":\"2.0\",\"talker\":\"\",\"transmitting\":false,"
                                          "\"needsConfig\":false,\"configOpen\":false}");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

int main(int argc, char **argv) {
    int poll_ms = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--poll") == 0 && i + 1 < argc) {
            poll_ms = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: bare_webview [--poll MS]\n");
            return 2;
        }
    }
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "bare_webview: cannot open the display\n");
        return 1;
    }

    WebKitWebContext *ctx = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings *settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-developer-extras", FALSE,
        "enable-webgl", FALSE, "enable-page-cache", FALSE, NULL);
    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", NULL);
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_state), NULL);
    WebKitWebView *view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, "user-content-manager", ucm, NULL));
    g_object_unref(settings);
    g_object_unref(ucm);
    GdkRGBA bg = {0x10 / 255.0, 0x14 / 255.0, 0x18 / 255.0, 1};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);

    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "bare-webview");
    gtk_window_set_default_size(GTK_WINDOW(win), 420, 480);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), NULL);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    char page[1024];
    if (poll_ms > 0) {
        snprintf(page, sizeof page,
                 "<!doctype html><html><body style=\"background:#101418;color:#f2f4f6\"><p id=s>Idle</p><script>"
                 "const h = window.webkit.messageHandlers.bare;"
                 "setInterval(async () => { const s = await h.postMessage(null);"
                 " document.getElementById('s').textContent = s.connection + ' ' + s.detail; }, %d);"
                 "</script></body></html>",
                 poll_ms);
    } else {
        snprintf(page, sizeof page, "<!doctype html><html><body></body></html>");
    }
    webkit_web_view_load_html(view, page, "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    gtk_widget_destroy(win);
    return 0;
}
