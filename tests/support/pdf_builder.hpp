#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/utf8.h>

// Writes small PDF files: each page shows its lines in Helvetica (a text layer);
// a page without lines holds only a stroked line, so it has no text at all.
namespace qalo::testing {

inline std::string pdf_string(const std::string& text) {
    std::string out = "(";
    for (const char c : text) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out + ")";
}

// The objects (object i + 1 at index i, the catalog first) with header, xref and trailer.
inline std::string pdf_file(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline std::string build_pdf(const std::vector<std::vector<std::string>>& pages) {
    std::vector<std::string> objects;  // object i + 1
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string content;
        if (pages[i].empty()) {
            content = "72 72 m 300 300 l S\n";
        } else {
            content = "BT /F1 11 Tf 13 TL 56 760 Td\n";
            for (const std::string& line : pages[i]) content += pdf_string(line) + " Tj T*\n";
            content += "ET\n";
        }
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    return pdf_file(objects);
}

// A line of any Unicode text placed at (x, y) points from the page's lower left corner.
struct PlacedLine {
    double x = 56;
    double y = 760;
    std::string text;
};

// Pages of placed lines in a 12-point font whose glyphs are one em wide for characters
// from U+2E80 on (ideographs, CJK punctuation, presentation forms), a quarter em for
// blanks and narrow Latin letters and marks (i, j, l, t, dots, commas) and half an em
// otherwise. The font is not embedded; its ToUnicode map carries the text, as in PDF
// files made from Chinese documents.
inline std::string build_unicode_pdf(const std::vector<std::vector<PlacedLine>>& pages) {
    std::map<UChar32, int> cids;
    std::vector<std::string> contents;
    for (const std::vector<PlacedLine>& lines : pages) {
        std::string content = "BT /F1 12 Tf\n";
        for (const PlacedLine& line : lines) {
            char position[64];
            std::snprintf(position, sizeof position, "1 0 0 1 %.2f %.2f Tm <", line.x, line.y);
            content += position;
            for (std::int32_t i = 0; i < static_cast<std::int32_t>(line.text.size());) {
                UChar32 c = 0;
                U8_NEXT(line.text.data(), i, static_cast<std::int32_t>(line.text.size()), c);
                const int cid = cids.emplace(c, static_cast<int>(cids.size()) + 1).first->second;
                char hex[8];
                std::snprintf(hex, sizeof hex, "%04X", cid);
                content += hex;
            }
            content += "> Tj\n";
        }
        contents.push_back(content + "ET\n");
    }
    std::string widths, map;
    for (const auto& [c, cid] : cids) {
        const bool narrow = c < 0x80 && std::string_view(" ijlt.,:;!|'").find(static_cast<char>(c)) != std::string_view::npos;
        widths += std::to_string(cid) + " [" + (c >= 0x2E80 ? "1000" : narrow ? "250" : "500") + "] ";
        char entry[48];
        if (c > 0xFFFF) {
            std::snprintf(entry, sizeof entry, "<%04X> <%04X%04X>\n", cid, 0xD7C0 + (c >> 10), 0xDC00 + (c & 0x3FF));
        } else {
            std::snprintf(entry, sizeof entry, "<%04X> <%04X>\n", cid, c);
        }
        map += entry;
    }
    const std::string cmap = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                             "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                             "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
                             "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                             std::to_string(cids.size()) + " beginbfchar\n" + map +
                             "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end\n";
    // Objects: catalog, pages, the three font objects, the map, then each page and its content.
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(7 + 2 * i) + " 0 R ";
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>",
        "<< /Type /Font /Subtype /Type0 /BaseFont /QaloTest /Encoding /Identity-H /DescendantFonts [4 0 R] "
        "/ToUnicode 6 0 R >>",
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /QaloTest /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(Identity) /Supplement 0 >> /FontDescriptor 5 0 R /DW 1000 /W [" + widths + "] >>",
        "<< /Type /FontDescriptor /FontName /QaloTest /Flags 4 /FontBBox [0 -200 1000 800] /ItalicAngle 0 /Ascent 800 "
        "/Descent -200 /CapHeight 700 /StemV 80 >>",
        "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "endstream",
    };
    for (std::size_t i = 0; i < pages.size(); ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(8 + 2 * i) +
                          " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(contents[i].size()) + " >>\nstream\n" + contents[i] + "endstream");
    }
    return pdf_file(objects);
}

inline std::string build_unicode_pdf(const std::vector<PlacedLine>& lines) {
    return build_unicode_pdf(std::vector<std::vector<PlacedLine>>{lines});
}

}  // namespace qalo::testing
