// Pictures that come from outside the skin (an advert, a chosen screenshot) drawn in the box
// the skin gives their control: as large as fits with the picture's proportions kept, centred,
// the rest of the box left to the control's own background. The kit by itself would stretch a
// picture over the whole box.
//
//   SetFittedBkImage(item->FindSubControl(L"add_image"), path);   // a 60 x 60 thumbnail
//
// UI thread only (the kit's picture cache).
#pragma once
#include <string>

namespace ui {
class Control;
}

// The kit's image text that draws `file` centred in a box of `box_width` x `box_height` logical
// pixels, scaled to the largest size that fits with its proportions kept. The file name alone
// (stretched over the box) when the picture cannot be read, the box is empty, or the name cannot
// be quoted; "" for an empty name.
std::wstring FitPictureText(const std::wstring& file, int box_width, int box_height);

// Sets `file` as the control's background picture, fitted to the control's fixed size (the
// skin's width and height). Nothing when `control` is null.
void SetFittedBkImage(ui::Control* control, const std::wstring& file);
