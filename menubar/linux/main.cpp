// Kluva's companion for Linux desktops: a tray item (StatusNotifierItem
// through libayatana-appindicator, which falls back to the XEmbed tray by
// itself) with the same menu and behaviour as the macOS menu-bar application.
// Everything it does comes from the companion core; this file only maps the
// core's requests onto GTK.
//
//     kluva-menubar              starts `kluva-cli ui` beside it on port 8765
//     kluva-menubar --port N     uses port N instead (the server gets --port N)
#include "companion/autostart.h"
#include "companion/companion.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kluva::companion::Companion;
using kluva::companion::Item;

constexpr char const* ICON_NAME = "kluva-menubar";

// An indicator shows an icon and no text, so Kluva gets one of its own: a
// rounded tile with the bars of a level meter. Written once as a PNG into
// the user's cache, where the indicator host finds it by name.
fs::path draw_icon()
{
    char const* cache = g_get_user_cache_dir();
    fs::path folder = fs::path(cache) / "kluva" / "icons";
    std::error_code ignored;
    fs::create_directories(folder, ignored);

    constexpr int size = 64;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    double const r = 14, m = 2, w = size - 2 * m;
    cairo_new_sub_path(cr);
    cairo_arc(cr, m + w - r, m + r, r, -M_PI / 2, 0);
    cairo_arc(cr, m + w - r, m + w - r, r, 0, M_PI / 2);
    cairo_arc(cr, m + r, m + w - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, m + r, m + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, size, size);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.49, 0.30, 0.96);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.16, 0.64, 0.86);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);

    double const heights[] = { 0.30, 0.62, 0.86, 0.50, 0.70 };
    double const bar = 6, gap = 4.5;
    double x = (size - (5 * bar + 4 * gap)) / 2;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, bar);
    for (double h : heights) {
        double half = h * (size - 24) / 2;
        cairo_move_to(cr, x + bar / 2, size / 2.0 - half);
        cairo_line_to(cr, x + bar / 2, size / 2.0 + half);
        cairo_stroke(cr);
        x += bar + gap;
    }
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, (folder / (std::string(ICON_NAME) + ".png")).c_str());
    cairo_surface_destroy(surface);
    return folder;
}

class GtkFrontend : public kluva::companion::Frontend {
public:
    void build(Companion& core, fs::path executable)
    {
        core_ = &core;
        executable_ = std::move(executable);
        menu_ = gtk_menu_new();
        for (auto const& entry : kluva::companion::MENU) {
            // "Start at login" is the Linux desktop's own item, just above Quit.
            if (entry.item == Item::Quit)
                add_start_at_login();
            GtkWidget* widget;
            if (entry.item == Item::Separator) {
                widget = gtk_separator_menu_item_new();
            } else {
                widget = gtk_menu_item_new_with_label(std::string(entry.title).c_str());
                gtk_widget_set_sensitive(widget, entry.enabled);
                items_[entry.item] = widget;
                g_object_set_data(G_OBJECT(widget), "kluva-item", GINT_TO_POINTER(static_cast<int>(entry.item) + 1));
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                    auto which = static_cast<Item>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kluva-item")) - 1);
                    static_cast<GtkFrontend*>(self)->core_->choose(which);
                }), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        gtk_widget_show_all(menu_);
        // The XEmbed fallback shows this menu itself.
        g_signal_connect(menu_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
            static_cast<GtkFrontend*>(self)->core_->menu_will_open();
        }), this);

        // The indicator asks for the session bus and for the watcher at the
        // same time and loses its registration when the watcher's answer
        // comes first; with the bus already connected its own request is
        // answered at once.
        session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

        fs::path icons = draw_icon();
        indicator_ = app_indicator_new(ICON_NAME, ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator_, icons.c_str());
        app_indicator_set_icon_full(indicator_, ICON_NAME, std::string(kluva::companion::TITLE).c_str());
        app_indicator_set_title(indicator_, std::string(kluva::companion::TITLE).c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        watch_menu_opening();
    }

    // A check item bound to the user's XDG autostart entry: it shows the
    // entry as it is on disk each time the menu is built, and a failed write
    // is said in an alert with the check put back.
    void add_start_at_login()
    {
        GtkWidget* widget = gtk_check_menu_item_new_with_label("Start at login");
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), kluva::companion::starts_at_login());
        g_signal_connect(widget, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer data) {
            auto* self = static_cast<GtkFrontend*>(data);
            bool on = gtk_check_menu_item_get_active(item);
            if (self->syncing_)
                return;
            auto changed = kluva::companion::set_start_at_login(on, self->executable_);
            if (!changed) {
                self->syncing_ = true;
                gtk_check_menu_item_set_active(item, !on);
                self->syncing_ = false;
                self->alert(changed.error().text());
            }
        }), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }

    void set_title(Item item, std::string const& title) override
    {
        gtk_menu_item_set_label(GTK_MENU_ITEM(items_.at(item)), title.c_str());
    }

    void set_enabled(Item item, bool enabled) override { gtk_widget_set_sensitive(items_.at(item), enabled); }

    void alert(std::string const& text) override
    {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
            std::string(kluva::companion::TITLE).c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(kluva::companion::TITLE).c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_present(GTK_WINDOW(dialog));
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

    bool open(std::string const& target) override { return kluva::companion::open_with_desktop(target); }

    void post(std::function<void()> task) override
    {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override
    {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
            new std::function<void()>(std::move(task)), drop_task);
    }

    void terminate() override { gtk_main_quit(); }

private:
    static gboolean run_task(gpointer data)
    {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
    }
    static void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

    // A StatusNotifier host shows the menu from its exported copy and only
    // tells the application through the menu's "about-to-show" call.
    void watch_menu_opening()
    {
        if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "dbus-menu-server"))
            return;
        DbusmenuServer* server = nullptr;
        g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
        if (!server)
            return;
        DbusmenuMenuitem* root = nullptr;
        g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
        if (root) {
            g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                static_cast<GtkFrontend*>(self)->core_->menu_will_open();
                return FALSE;
            }), this);
            g_object_unref(root);
        }
        g_object_unref(server);
    }

    Companion* core_ { nullptr };
    GtkWidget* menu_ { nullptr };
    fs::path executable_;
    bool syncing_ { false };
    AppIndicator* indicator_ { nullptr };
    GDBusConnection* session_ { nullptr };
    std::map<Item, GtkWidget*> items_;
};

// The companion that is running, for the exit hook below.
Companion* running = nullptr;

fs::path own_executable(char const* argv0)
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        self = fs::absolute(argv0);
    return self;
}

}

int main(int argc, char** argv)
{
    // A display or bus that goes away must end the companion through GTK's
    // own exit (and the hook below), not through a broken pipe.
    std::signal(SIGPIPE, SIG_IGN);
    gtk_init(&argc, &argv);
    fs::path const self = own_executable(argv[0]);
    auto settings = kluva::companion::product_settings(self);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (!end || *end || port < 1 || port > 65535) {
                std::fprintf(stderr, "kluva-menubar: invalid port %s\n", argv[i]);
                return 1;
            }
            settings.port = static_cast<std::uint16_t>(port);
            settings.arguments = { "ui", "--port", std::to_string(port) };
        } else {
            std::fprintf(stderr, "usage: kluva-menubar [--port N]\n");
            return 1;
        }
    }

    GtkFrontend frontend;
    Companion core(frontend, settings);
    frontend.build(core, self);
    // GTK ends the process by itself when it loses its display; the server
    // must not outlive the companion then either.
    running = &core;
    std::atexit([] {
        if (running)
            running->will_terminate();
    });
#ifdef GDK_WINDOWING_X11
    // GTK's own handler for a lost X display ends the process at once,
    // without exit hooks.
    XSetIOErrorHandler([](Display*) -> int {
        if (running)
            running->will_terminate();
        std::_Exit(1);
    });
#endif
    // Ctrl-C in a terminal or a session ending quits like the menu does, so
    // the server is stopped too.
    for (int number : { SIGINT, SIGTERM, SIGHUP })
        g_unix_signal_add(number, +[](gpointer core) -> gboolean {
            static_cast<Companion*>(core)->quit();
            return G_SOURCE_CONTINUE;
        }, &core);
    g_idle_add(+[](gpointer core) -> gboolean {
        static_cast<Companion*>(core)->launch();
        return G_SOURCE_REMOVE;
    }, &core);
    gtk_main();
    core.will_terminate();
    running = nullptr;
    return 0;
}
