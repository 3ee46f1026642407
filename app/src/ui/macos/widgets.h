#pragma once

// The desktop component set: the only widgets the window's pages draw with. Every component takes
// its colours from MacColors::of(itself) when it paints, so the appearance (light or dark) and the
// accent of the enclosing MacAccent reach it without the page doing anything. The set's sizes,
// radii and colours are in widgets_style.h; each component has a file pair of its own.
//
// The components are updated in place: a page creates them once and then calls the setters
// (setText, setValue, setItems …) when its data or language changes. Actions are callbacks; a
// component never talks to the core. Sizes are in logical pixels (the platform's points).

#include "ui/macos/widgets_badges.h"
#include "ui/macos/widgets_buttons.h"
#include "ui/macos/widgets_cover.h"
#include "ui/macos/widgets_fields.h"
#include "ui/macos/widgets_file_card.h"
#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_menu.h"
#include "ui/macos/widgets_modal.h"
#include "ui/macos/widgets_page.h"
#include "ui/macos/widgets_popups.h"
#include "ui/macos/widgets_rows.h"
#include "ui/macos/widgets_storage_picture.h"
#include "ui/macos/widgets_style.h"
#include "ui/macos/widgets_text.h"
