#include "tools/demo_schema.h"

#include <iterator>
#include <stdexcept>

#include "units/IndexCatalogue.h"

namespace vexo::tools {

namespace {

struct Design {
  int level;
  int key_fields;
  Volume volume;
  const char* fields;
};

// One design for each table of the index catalogue, in its order; the
// names are the catalogue's. Level 4 tables keep to the types that level
// knows (no logical, long, autoincrement, time, timestamp, BCD or bytes).
const Design kDesigns[] = {
    {7, 2, Volume::Few, "Program:A20,Type:A10,Description:A40,Balance:$,Updated:D"},
    {5, 1, Volume::Few, "WarnLevel:S,Make:A30,SwitchSupplier:L,Notes:M40"},
    {7, 1, Volume::Few, "Appointment #:I,Date:D,Time:T,Customer ID:A12,Details:M60"},
    {7, 1, Volume::Few, "Appointment #:I,Date:D,Time:T,Customer ID:A12,Details:M60"},
    {7, 1, Volume::Big,
     "Invoice #:I,Invoice Date:D,Customer ID:A12,Invoice No:A12,Reference:A20,Account Batch:I,"
     "CustomerName:A40,Payment Code:A4,Total:$,Vat:$,Notes:M80"},
    {7, 2, Volume::Big,
     "Invoice #:I,Line #:S,Staff #:S,Type #:S,Stock #:A16,Part ID:A20,Description:A40,Quantity:N,Price:$"},
    {4, 2, Volume::Few, "PartNo:A20,Type:A4,Cost:$,Date:D"},
    {4, 2, Volume::Few, "Supplier#:A10,Part#:A20,Brand:A30"},
    {4, 2, Volume::Few, "Category:A20,Profile #:S,Profile Item:A30"},
    {7, 1, Volume::Big,
     "Customer ID:A12,Name:A40,AccountRef:A12,Ref:A20,Address:A40,Town:A30,Postcode:A10,Phone:A20,"
     "Credit Limit:$,Balance:$,Since:D,Notes:M120,Country:A40!"},
    {7, 1, Volume::Few, "Date:D,Entry:M80,Created:@"},
    {5, 2, Volume::Few, "Branch:A4,PartNo:A20,Quantity:I,Since:D"},
    {4, 1, Volume::Few, "Discount #:S,Description:A30,Rate:N"},
    {5, 1, Volume::Few, "PartNo:A20,Exported:@,Sent:L"},
    {7, 1, Volume::Few, "OpenInvLogo:A20,Logo:G20,Caption:A40,Document:O20"},
    {5, 1, Volume::Big,
     "Invoice #:I,Customer ID:A12,Invoice Date:D,Invoice No:A12,Reference:A20,Account Batch:I,"
     "CustomerName:A40,Payment Code:A4,Total:$,Vat:$,Notes:M80"},
    {5, 2, Volume::Big,
     "Invoice #:I,Line #:S,Type #:S,Staff #:S,Stock #:A16,Part ID:A20,Description:A40,Quantity:N,Price:$"},
    {7, 1, Volume::Big,
     "Invoice #:I,Reference:A20,Customer ID:A12,Invoice Date:D,Total:$,Paid:L,Deposit:#2,Notes:F60"},
    {7, 2, Volume::Big,
     "Invoice #:I,Line #:S,Stock #:A16,Part ID:A20,Type #:S,Description:A40,Quantity:N,Price:$"},
    {7, 1, Volume::Few, "Job #:+,Job Description:A60,Opened:@,Notes:F60"},
    {7, 2, Volume::Few, "Job #:I,Line #:S,Part Id:A20,Hours:N"},
    {4, 1, Volume::Few, "PartID:A20,Ref:A20"},
    {4, 1, Volume::Few, "Code:A6,Description:A30"},
    {4, 1, Volume::Few, "Branch:A4,Address:A60"},
    {5, 1, Volume::Few, "Part ID:A20,Note:M100,Purchase:L!"},
    {4, 1, Volume::Few, "Customer ID:A12,Number:A20"},
    {5, 1, Volume::Few, "PartID:A20,Date:D,Price:$"},
    {7, 1, Volume::Big,
     "Order #:I,Supplier #:A10,Part #:A20,Invoice #:I,Part ID:A20,Date Ordered:D,OneOff:L,Quantity:S,"
     "Cost:$,OrderNum:S!"},
    {4, 2, Volume::Few, "Supplier #:A10,Part #:A20,Part ID:A20"},
    {4, 1, Volume::Few, "Payment #:S,Description:A30"},
    {5, 1, Volume::Few, "Period:A6,Sales:$,Margin:N"},
    {4, 1, Volume::Few, "Part ID:A20,Previous Part:A20"},
    {4, 2, Volume::Few, "Customer #:A12,Profile #:S,Value:A30"},
    {4, 1, Volume::Few, "TracerNo:A12,Reason:A60"},
    {5, 2, Volume::Few, "Invoice #:I,Reminder:S,Date:D,Sent:L"},
    {5, 1, Volume::Few, "PartID:A20,Date:D,Quantity:I"},
    {4, 1, Volume::Few, "Sale #:S,Description:A30"},
    {5, 1, Volume::Few, "Invoice #:I,Next:I"},
    {4, 2, Volume::Few, "Supplier #:A10,Part #:A20,Lead Days:S"},
    {7, 1, Volume::Few, "Staff #:S,Name:A40,Started:D,Photo:B20,Token:Y8,Active:L"},
    {5, 1, Volume::Few, "PartID:A20,Counted:I,Checked:@"},
    {5, 1, Volume::Few, "PartID:A20,Counted:I,Checked:@"},
    {7, 1, Volume::Big,
     "Part ID:A20,Supplier #:A10,Stock #:A16,Description:A40,Bin:A8,Quantity:I,Cost:$,Retail:$,"
     "Vat Code:A2,Last Sold:D,Details:M80,Discontinued:L,Weight:#3"},
    {4, 1, Volume::Few, "StockType #:S,Description:A30"},
    {7, 1, Volume::Few, "SupplierID:A10,Name:A40,Supplier #:A10,Phone:A20,Email:A60,Notes:M60"},
    {7, 1, Volume::Single,
     "Company:A40,In Use:S,ReIndex:D,Data Level:S,WebDefRetail:L!,OneOff:L!"},
    {4, 1, Volume::Few, "Terms #:S,Description:A30,Days:S"},
    {7, 1, Volume::Few, "TracerNo:I,DocNo:A12,PartID:A20,Name:A40,Date:D,PartNo:A20,Quantity:I"},
    {5, 2, Volume::Few, "Location:A4,Date:D,PartNo:A20,FromPrice:$,ToPrice:$"},
    {4, 1, Volume::Few, "Vat Code:A2,Vat Description:A30,Rate:N"},
    {7, 2, Volume::Few, "CustID:A12,RegNo:A10,Make:A20,Model:A20,Year:S"},
};

static_assert(std::size(kDesigns) == units::kCatalogueTables, "a design for every catalogued table");

// The names of the first `count` fields of a design.
std::vector<std::string> KeyFieldNames(const Design& design) {
  std::vector<std::string> names;
  std::string fields = design.fields;
  size_t start = 0;
  while (static_cast<int>(names.size()) < design.key_fields && start < fields.size()) {
    size_t end = fields.find(',', start);
    if (end == std::string::npos) end = fields.size();
    const std::string field = fields.substr(start, end - start);
    names.push_back(field.substr(0, field.rfind(':')));
    start = end + 1;
  }
  return names;
}

std::vector<DemoTable> PairWithCatalogue() {
  std::vector<DemoTable> tables;
  const auto catalogue = units::IndexCatalogue();
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const Design& design = kDesigns[i];
    const units::TTableSpec& spec = catalogue[i];
    // A design out of its place would give a table the key of another: its
    // key fields must be the catalogue's primary index, field for field.
    if (!spec.IndexList().empty() && (spec.IndexList()[0].Options & units::kIxPrimary) &&
        units::SplitKeyFields(spec.IndexList()[0].Fields) != KeyFieldNames(design))
      throw std::logic_error(std::string("the demo design in the place of ") + spec.FileName +
                             " does not have its key fields");
    tables.push_back({spec.FileName, design.level, design.key_fields, design.volume, design.fields});
  }
  return tables;
}

}  // namespace

std::span<const DemoTable> DemoTables() {
  static const std::vector<DemoTable> tables = PairWithCatalogue();
  return tables;
}

}  // namespace vexo::tools
