// The launcher window on macOS. WalletAppDelegate builds the window and forwards the
// buttons, the closing of the window and the application's termination to the launcher's
// delegate (app/launcher.h), which holds the behaviour. Compiled with ARC.
#import <AppKit/AppKit.h>

#include <dispatch/dispatch.h>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "app/macos/appkit_desktop.h"

#if !__has_feature(objc_arc)
#error "appkit_desktop.mm needs ARC (-fobjc-arc)"
#endif

using qv::app::LauncherDelegate;

namespace {

NSString* to_ns(const std::string& text) {
    NSString* converted = [NSString stringWithUTF8String:text.c_str()];
    return converted ? converted : @"";
}

// No C++ exception may unwind through AppKit's frames.
template <class Call>
void guarded(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        std::cerr << "Launcher: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Launcher: unknown failure" << std::endl;
    }
}

// Runs one of the launcher's behaviours for an AppKit message.
void forward(LauncherDelegate* launcher, void (LauncherDelegate::*behaviour)()) {
    guarded([launcher, behaviour] { (launcher->*behaviour)(); });
}

// The application menu with its Quit item (Command-Q), so that the application quits the
// way every Mac application does; Quit sends terminate: to the application.
NSMenu* make_main_menu(NSString* title) {
    NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
    NSMenuItem* application_item = [[NSMenuItem alloc] initWithTitle:@"" action:nil keyEquivalent:@""];
    [bar addItem:application_item];
    NSMenu* application_menu = [[NSMenu alloc] initWithTitle:title];
    [application_menu addItemWithTitle:[@"Quit " stringByAppendingString:title]
                                action:@selector(terminate:)
                         keyEquivalent:@"q"];
    [application_item setSubmenu:application_menu];
    return bar;
}

NSButton* make_button(NSRect frame, NSString* title, id target, SEL action) {
    NSButton* button = [[NSButton alloc] initWithFrame:frame];
    [button setTitle:title];
    [button setBezelStyle:NSBezelStyleRounded];
    [button setTarget:target];
    [button setAction:action];
    return button;
}

}  // namespace

@interface WalletAppDelegate : NSObject <NSApplicationDelegate, NSWindowDelegate>
- (instancetype)initWithLauncher:(LauncherDelegate*)launcher;
- (void)openWallet:(id)sender;
- (void)quitApp:(id)sender;
@end

@implementation WalletAppDelegate {
    LauncherDelegate* _launcher;
    NSWindow* _window;
}

- (instancetype)initWithLauncher:(LauncherDelegate*)launcher {
    self = [super init];
    if (self) _launcher = launcher;
    return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    const NSWindowStyleMask style =
        NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;
    _window = [[NSWindow alloc] initWithContentRect:NSMakeRect(200, 200, 360, 130)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    // the delegate owns the window; closing must not free it behind ARC's back
    [_window setReleasedWhenClosed:NO];
    [_window center];
    [_window setTitle:to_ns(_launcher->title())];

    NSTextField* status = [[NSTextField alloc] initWithFrame:NSMakeRect(20, 72, 320, 22)];
    [status setStringValue:to_ns(_launcher->status_text())];
    [status setBezeled:NO];
    [status setDrawsBackground:NO];
    [status setEditable:NO];
    [status setSelectable:YES];

    NSView* content = [_window contentView];
    [content addSubview:status];
    [content addSubview:make_button(NSMakeRect(20, 22, 130, 32), @"Open Browser", self, @selector(openWallet:))];
    [content addSubview:make_button(NSMakeRect(165, 22, 90, 32), @"Quit", self, @selector(quitApp:))];

    [_window setDelegate:self];
    [_window makeKeyAndOrderFront:nil];
    // newer SDKs mark this call deprecated in favour of cooperative activation; it still
    // brings the application to the front, which is what the launcher wants at start
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
}

- (void)openWallet:(id)sender {
    (void)sender;
    forward(_launcher, &LauncherDelegate::open_wallet);
}

- (void)quitApp:(id)sender {
    (void)sender;
    forward(_launcher, &LauncherDelegate::quit);
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    LauncherDelegate* launcher = _launcher;
    bool allow = true;
    guarded([launcher, &allow] { allow = launcher->should_terminate(); });
    return allow ? NSTerminateNow : NSTerminateCancel;
}

// AppKit ends the process after this message; the launcher's end (the bounded wait for the
// server thread) happens here.
- (void)applicationWillTerminate:(NSNotification*)notification {
    (void)notification;
    forward(_launcher, &LauncherDelegate::will_terminate);
}

- (void)windowWillClose:(NSNotification*)notification {
    (void)notification;
    forward(_launcher, &LauncherDelegate::window_will_close);
}

@end

namespace {

class AppKitDesktop final : public qv::app::LauncherDesktop {
public:
    void run(LauncherDelegate& launcher) override {
        @autoreleasepool {
            NSApplication* application = [NSApplication sharedApplication];
            [application setActivationPolicy:NSApplicationActivationPolicyRegular];
            [application setMainMenu:make_main_menu(to_ns(launcher.title()))];
            // the application holds its delegate weakly: this object keeps it
            delegate_ = [[WalletAppDelegate alloc] initWithLauncher:&launcher];
            [application setDelegate:delegate_];
        }
        // returns only if the loop is stopped; terminate: ends the process
        [NSApp run];
    }

    void terminate() override { [NSApp terminate:nil]; }

    void post_to_main(std::function<void()> call) override {
        auto* queued = new std::function<void()>(std::move(call));
        dispatch_async_f(dispatch_get_main_queue(), queued, [](void* context) {
            const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(context));
            guarded(*run);
        });
    }

private:
    WalletAppDelegate* delegate_ = nil;
};

}  // namespace

namespace qv::app {

std::unique_ptr<LauncherDesktop> make_appkit_desktop() { return std::make_unique<AppKitDesktop>(); }

}  // namespace qv::app
