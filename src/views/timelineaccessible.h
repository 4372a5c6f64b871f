#pragma once

#include <QString>

namespace tovra {

class TimelineModel;

// The transcript timeline as assistive technology sees it: the painted rows become a list
// with one item per row, named by what the row shows, and the list tells when rows are added,
// removed or say something else. It follows the model's own row signals (insertions, removals,
// resets, changed data), so it holds for any row model the timeline is drawn from.
namespace TimelineAccessible {

// Makes the accessible of every TimelineListView that list. Main thread; once is enough, more
// calls do nothing.
void install();

// What a row's item is called: a line as "speaker, time: text" (the parts it has), a chat
// message as its label and its plain text (an answer without its Markdown marks), the line
// being recognised as its text.
QString rowName(const TimelineModel &model, int row);

} // namespace TimelineAccessible

} // namespace tovra
