// Kluva's menu-bar application for macOS: a status item titled "Kluva" whose
// menu opens the page, starts and stops the watched folder and opens the
// inbox and output folders. The companion core (src/companion) starts the
// bundled server and decides everything; this file only maps its requests
// onto AppKit.
#import <AppKit/AppKit.h>

#include "companion/companion.h"

#include <map>
#include <memory>

using kluva::companion::Companion;
using kluva::companion::Item;

@class KluvaMenuBar;

namespace {

NSString* text(std::string_view value)
{
    return [[NSString alloc] initWithBytes:value.data() length:value.size() encoding:NSUTF8StringEncoding];
}

class AppKitFrontend : public kluva::companion::Frontend {
public:
    std::map<Item, NSMenuItem*> items;

    void set_title(Item item, std::string const& title) override { items.at(item).title = text(title); }

    void set_enabled(Item item, bool enabled) override { items.at(item).enabled = enabled; }

    void alert(std::string const& informative) override
    {
        NSAlert* alert = [[NSAlert alloc] init];
        alert.messageText = text(kluva::companion::TITLE);
        alert.informativeText = text(informative);
        [NSApp activateIgnoringOtherApps:YES];
        [alert runModal];
    }

    bool open(std::string const& target) override
    {
        NSURL* url = target.starts_with("http://") ? [NSURL URLWithString:text(target)]
                                                   : [NSURL fileURLWithPath:text(target) isDirectory:YES];
        return url && [[NSWorkspace sharedWorkspace] openURL:url];
    }

    void post(std::function<void()> task) override
    {
        dispatch_async(dispatch_get_main_queue(), ^{
            task();
        });
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override
    {
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay.count()) * NSEC_PER_MSEC),
            dispatch_get_main_queue(), ^{
                task();
            });
    }

    void terminate() override { [NSApp terminate:nil]; }
};

}

// The application delegate and the menu's delegate.
@interface KluvaMenuBar : NSObject <NSApplicationDelegate, NSMenuDelegate>
@property(strong) NSStatusItem* status;
@property(strong) NSMenu* menu;
@end

@implementation KluvaMenuBar {
    AppKitFrontend _frontend;
    std::unique_ptr<Companion> _core;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification
{
    self.status = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    self.status.button.title = text(kluva::companion::TITLE);
    self.menu = [[NSMenu alloc] init];
    self.menu.autoenablesItems = NO;
    self.menu.delegate = self;
    for (auto const& entry : kluva::companion::MENU) {
        if (entry.item == Item::Separator) {
            [self.menu addItem:[NSMenuItem separatorItem]];
            continue;
        }
        NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:text(entry.title)
                                                      action:@selector(choose:)
                                               keyEquivalent:@""];
        item.target = self;
        item.tag = static_cast<NSInteger>(entry.item);
        item.enabled = entry.enabled;
        if (entry.item == Item::State)
            item.action = nil;
        [self.menu addItem:item];
        _frontend.items[entry.item] = item;
    }
    self.status.menu = self.menu;

    auto settings = kluva::companion::product_settings(NSBundle.mainBundle.executablePath.fileSystemRepresentation);
    _core = std::make_unique<Companion>(_frontend, settings);
    _core->launch();
}

- (void)choose:(NSMenuItem*)sender
{
    _core->choose(static_cast<Item>(sender.tag));
}

- (void)menuWillOpen:(NSMenu*)menu
{
    _core->menu_will_open();
}

- (void)applicationWillTerminate:(NSNotification*)notification
{
    if (_core)
        _core->will_terminate();
}

@end

int main(int argc, char const* argv[])
{
    @autoreleasepool {
        NSApplication* application = [NSApplication sharedApplication];
        KluvaMenuBar* delegate = [[KluvaMenuBar alloc] init];
        [application setActivationPolicy:NSApplicationActivationPolicyAccessory];
        application.delegate = delegate;
        [application run];
    }
    return 0;
}
