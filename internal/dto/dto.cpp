/*
 * Each ToValue lists its record's fields by hand under the exact keys that templates use, so a new
 * struct member stays invisible to templates until it also gets an entry here.
 */
#include "internal/dto/dto.h"

namespace dto {

value::Value Tag::ToValue() const { return value::Map{{"ID", ID}, {"URL", URL}, {"Tag", Tag}}; }

// Values are paired with keys by name, so this order need not match the struct's.
value::Value ArticlePreview::ToValue() const {
  return value::Map{{"ID", ID},
                    {"URL", URL},
                    {"Title", Title},
                    {"PublishTime", PublishTime},
                    {"PublishDate", PublishDate},
                    {"PreviewText", PreviewText},
                    {"Image", Image}};
}

value::Value Article::ToValue() const {
  return value::Map{{"ID", ID},
                    {"URL", URL},
                    {"Title", Title},
                    {"PublishTime", PublishTime},
                    {"PublishDate", PublishDate},
                    {"Text", Text},
                    {"Image", Image},
                    {"MetaKeywords", MetaKeywords},
                    {"MetaDescription", MetaDescription}};
}

}  // namespace dto
