/*
 * Writes the records that SWF tags share, from rectangles and matrices up to whole shapes, onto
 * the end of a caller's BitWriter. The larger writers call the smaller ones in file order, passing
 * on the shape version, which decides how colours and style counts are laid out. Nothing is kept
 * between calls except the writer's bit position.
 */
#pragma once
// Record writers of the SwfBuilder (the counterparts of the reader's record parsers).

#include "support/swf_bit_writer.h"
#include "swf/shape.h"

#include <vector>

namespace kestrel::test::write {

void rect(BitWriter& w, const swf::Rect& r);
void matrix(BitWriter& w, const swf::Matrix& m);
void cxform(BitWriter& w, const swf::CxForm& c, bool with_alpha);
void rgb(BitWriter& w, const swf::Rgba& c);
void rgba(BitWriter& w, const swf::Rgba& c);
void filter_list(BitWriter& w, const std::vector<swf::Filter>& filters);

void fill_style(BitWriter& w, const swf::FillStyle& f, int shape_version);
void line_style(BitWriter& w, const swf::LineStyle& s, int shape_version);
void shape_styles(BitWriter& w, const swf::ShapeStyles& s, int shape_version);
void shape_with_style(BitWriter& w, const swf::ShapeWithStyle& s, int shape_version);
// SHAPE (glyphs, morph edges).
void shape(BitWriter& w, const swf::Shape& s);

void morph_fill_style(BitWriter& w, const swf::MorphFillStyle& f);
void morph_line_style(BitWriter& w, const swf::MorphLineStyle& s, int morph_version);

}  // namespace kestrel::test::write
