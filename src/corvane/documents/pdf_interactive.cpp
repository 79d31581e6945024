// A PDF's text beyond its pages that a reader shows in its panes and on
// hover, read through poppler-glib (poppler's C++ interface reaches none of
// it): annotation contents, labels and subjects; form field names, values
// and choices; page labels; the outline (bookmarks) with every title; and
// every action's strings (link and bookmark targets, files to open and
// their parameters), scripts included. Runs inside the bounded child of
// pdf_text.cpp.
#include <poppler.h>

#include <memory>
#include <vector>

#include "corvane/documents/extractors.hpp"
#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

// Bookmarks read at most; a hostile outline may loop or run on.
constexpr std::size_t MAX_OUTLINE_ITEMS = 100'000;

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};

struct IndexIterFree {
  void operator()(PopplerIndexIter* iter) const { poppler_index_iter_free(iter); }
};

// Takes a string GLib allocated; "" for none.
std::string take_gchar(gchar* text) {
  if (text == nullptr) return {};
  std::string out(text);
  g_free(text);
  return out;
}

class Reading {
 public:
  explicit Reading(PdfInteractive& out) : out_(out) {}

  void add(std::string_view text) {
    if (text.empty()) return;
    out_.text += '\n';
    out_.text += text;
  }
  void take(gchar* text) { add(take_gchar(text)); }

  // Every string an action holds; a script is also said.
  void action(const PopplerAction* action) {
    if (action == nullptr) return;
    add(action->any.title == nullptr ? "" : action->any.title);
    switch (action->type) {
      case POPPLER_ACTION_URI:
        add(action->uri.uri == nullptr ? "" : action->uri.uri);
        break;
      case POPPLER_ACTION_GOTO_REMOTE:
        add(action->goto_remote.file_name == nullptr ? "" : action->goto_remote.file_name);
        break;
      case POPPLER_ACTION_LAUNCH:
        add(action->launch.file_name == nullptr ? "" : action->launch.file_name);
        add(action->launch.params == nullptr ? "" : action->launch.params);
        break;
      case POPPLER_ACTION_NAMED:
        add(action->named.named_dest == nullptr ? "" : action->named.named_dest);
        break;
      case POPPLER_ACTION_JAVASCRIPT:
        add(action->javascript.script == nullptr ? "" : action->javascript.script);
        out_.scripts = true;
        break;
      default:
        break;
    }
  }

  void outline(PopplerDocument* document) {
    std::vector<std::unique_ptr<PopplerIndexIter, IndexIterFree>> levels;
    if (PopplerIndexIter* root = poppler_index_iter_new(document)) levels.emplace_back(root);
    std::size_t items = 0;
    while (!levels.empty()) {
      if (++items > MAX_OUTLINE_ITEMS) {
        out_.outline_cut = true;
        return;
      }
      PopplerIndexIter* iter = levels.back().get();
      if (PopplerAction* item = poppler_index_iter_get_action(iter)) {
        action(item);
        poppler_action_free(item);
      }
      // Children come after their parent, before its next sibling.
      PopplerIndexIter* child = poppler_index_iter_get_child(iter);
      if (!poppler_index_iter_next(iter)) levels.pop_back();
      if (child != nullptr) levels.emplace_back(child);
    }
  }

  void annotations(PopplerPage* page) {
    GList* annotations = poppler_page_get_annot_mapping(page);
    for (GList* item = annotations; item != nullptr; item = item->next) {
      PopplerAnnot* annotation = static_cast<PopplerAnnotMapping*>(item->data)->annot;
      take(poppler_annot_get_contents(annotation));
      if (POPPLER_IS_ANNOT_MARKUP(annotation)) {
        take(poppler_annot_markup_get_label(POPPLER_ANNOT_MARKUP(annotation)));
        take(poppler_annot_markup_get_subject(POPPLER_ANNOT_MARKUP(annotation)));
      }
      if (poppler_annot_get_annot_type(annotation) == POPPLER_ANNOT_FILE_ATTACHMENT) out_.attachments = true;
    }
    poppler_page_free_annot_mapping(annotations);
  }

  void links(PopplerPage* page) {
    GList* links = poppler_page_get_link_mapping(page);
    for (GList* item = links; item != nullptr; item = item->next) action(static_cast<PopplerLinkMapping*>(item->data)->action);
    poppler_page_free_link_mapping(links);
  }

  void forms(PopplerPage* page) {
    GList* fields = poppler_page_get_form_field_mapping(page);
    for (GList* item = fields; item != nullptr; item = item->next) {
      PopplerFormField* field = static_cast<PopplerFormFieldMapping*>(item->data)->field;
      take(poppler_form_field_get_partial_name(field));
      take(poppler_form_field_get_alternate_ui_name(field));
      switch (poppler_form_field_get_field_type(field)) {
        case POPPLER_FORM_FIELD_TEXT:
          take(poppler_form_field_text_get_text(field));
          break;
        case POPPLER_FORM_FIELD_CHOICE: {
          const gint count = poppler_form_field_choice_get_n_items(field);
          for (gint n = 0; n < count; ++n) take(poppler_form_field_choice_get_item(field, n));
          take(poppler_form_field_choice_get_text(field));
          break;
        }
        default:
          break;
      }
      // What the field does when pressed, and the scripts that format,
      // check or compute what it shows.
      action(poppler_form_field_get_action(field));
      for (const auto type : {POPPLER_ADDITIONAL_ACTION_FIELD_MODIFIED, POPPLER_ADDITIONAL_ACTION_FORMAT_FIELD,
                              POPPLER_ADDITIONAL_ACTION_VALIDATE_FIELD, POPPLER_ADDITIONAL_ACTION_CALCULATE_FIELD}) {
        action(poppler_form_field_get_additional_action(field, type));
      }
    }
    poppler_page_free_form_field_mapping(fields);
  }

 private:
  PdfInteractive& out_;
};

}  // namespace

PdfInteractive pdf_interactive_text(std::string_view bytes) {
  GError* error = nullptr;
  GBytes* data = g_bytes_new_static(bytes.data(), bytes.size());
  std::unique_ptr<PopplerDocument, GObjectUnref<PopplerDocument>> document(
      poppler_document_new_from_bytes(data, nullptr, &error));
  g_bytes_unref(data);
  if (error != nullptr) g_error_free(error);
  if (!document) throw RuntimeError("The file is not a readable PDF document.");
  PdfInteractive result;
  Reading reading(result);
  reading.outline(document.get());
  const int pages = poppler_document_get_n_pages(document.get());
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<PopplerPage, GObjectUnref<PopplerPage>> page(poppler_document_get_page(document.get(), i));
    if (!page) continue;
    gchar* label = nullptr;
    g_object_get(page.get(), "label", &label, nullptr);
    reading.take(label);
    reading.annotations(page.get());
    reading.links(page.get());
    reading.forms(page.get());
  }
  return result;
}

}  // namespace corvane::documents
