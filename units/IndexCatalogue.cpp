// The fixed list of tables whose indexes the rebuild pass creates, in the
// order the pass takes them. Generated once from the application's index
// list; edit with care: order, letter case and blanks all matter.
#include "units/IndexCatalogue.h"

namespace vexo::units {

namespace {
const TIndexSpec kIdx0[] = {
    {"PrimaryKey", "Program;Type", kIxPrimaryUnique},
    {"Type", "Type", kIxNone},
};
const TIndexSpec kIdx1[] = {
    {"PrimaryKey", "WarnLevel", kIxPrimaryUnique},
};
const TIndexSpec kIdx2[] = {
    {"PrimaryKey", "Appointment #", kIxPrimaryUnique},
    {"DateTime", "Date;Time", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx3[] = {
    {"PrimaryKey", "Appointment #", kIxPrimaryUnique},
    {"DateTime", "Date;Time", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx4[] = {
    {"PrimaryKey", "Invoice #", kIxPrimaryUnique},
    {"Date", "Invoice Date", kIxDescendingCaseInsensitive},
    {"Customer", "Customer ID", kIxCaseInsensitiveSet},
    {"Number", "Invoice No", kIxDescendingCaseInsensitive},
    {"Ref", "Reference", kIxCaseInsensitiveSet},
    {"Batch", "Account Batch", kIxDescendingCaseInsensitive},
    {"Name", "CustomerName", kIxCaseInsensitiveSet},
    {"Payment", "Payment Code", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx5[] = {
    {"PrimaryKey", "Invoice #;Line #", kIxPrimaryUnique},
    {"Invoice", "Invoice #", kIxCaseInsensitiveSet},
    {"Staff", "Staff #", kIxCaseInsensitiveSet},
    {"Type", "Type #", kIxCaseInsensitiveSet},
    {"Stock #", "Stock #", kIxNone},
    {"Part ID", "Part ID", kIxNone},
};
const TIndexSpec kIdx6[] = {
    {"PrimaryKey", "PartNo;Type", kIxPrimaryUnique},
    {"Costs", "Cost", kIxDescendingCaseInsensitive},
    {"Dated", "Date", kIxDescendingCaseInsensitive},
};
const TIndexSpec kIdx7[] = {
    {"PrimaryKey", "Supplier#;Part#", kIxPrimaryUnique},
};
const TIndexSpec kIdx8[] = {
    {"PrimaryKey", "Category;Profile #", kIxPrimaryUnique},
    {"Profile Item", "Profile Item", kIxNone},
    {"Item", "Category;Profile Item", kIxCaseInsensitiveSet},
    {"Category", "Category", kIxNone},
};
const TIndexSpec kIdx9[] = {
    {"PrimaryKey", "Customer ID", kIxPrimaryUnique},
    {"Customer Name", "Name", kIxCaseInsensitiveSet},
    {"Code", "AccountRef", kIxCaseInsensitiveSet},
    {"Reg", "Ref", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx10[] = {
    {"", "Date", kIxPrimaryUnique},
};
const TIndexSpec kIdx11[] = {
    {"PrimaryKey", "Branch;PartNo", kIxPrimaryUnique},
    {"PartNo", "PartNo", kIxNone},
};
const TIndexSpec kIdx12[] = {
    {"PrimaryKey", "Discount #", kIxPrimaryUnique},
};
const TIndexSpec kIdx13[] = {
    {"PrimaryKey", "PartNo", kIxPrimaryUnique},
};
const TIndexSpec kIdx14[] = {
    {"PrimaryKey", "OpenInvLogo", kIxPrimaryUnique},
};
const TIndexSpec kIdx15[] = {
    {"PrimaryKey", "Invoice #", kIxPrimaryUnique},
    {"Customer", "Customer ID", kIxCaseInsensitiveSet},
    {"Date", "Invoice Date", kIxDescendingCaseInsensitive},
    {"Number", "Invoice No", kIxDescendingCaseInsensitive},
    {"Ref", "Reference", kIxCaseInsensitiveSet},
    {"Batch", "Account Batch", kIxDescendingCaseInsensitive},
    {"Name", "CustomerName", kIxCaseInsensitiveSet},
    {"Payment", "Payment Code", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx16[] = {
    {"PrimaryKey", "Invoice #;Line #", kIxPrimaryUnique},
    {"Type", "Type #", kIxCaseInsensitiveSet},
    {"Staff", "Staff #", kIxCaseInsensitiveSet},
    {"Invoice", "Invoice #", kIxCaseInsensitiveSet},
    {"Stock #", "Stock #", kIxNone},
    {"Part ID", "Part ID", kIxNone},
};
const TIndexSpec kIdx17[] = {
    {"PrimaryKey", "Invoice #", kIxPrimaryUnique},
    {"Ref", "Reference", kIxCaseInsensitiveSet},
    {"Customer", "Customer ID", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx18[] = {
    {"PrimaryKey", "Invoice #;Line #", kIxPrimaryUnique},
    {"Invoice", "Invoice #", kIxCaseInsensitiveSet},
    {"Stock #", "Stock #", kIxNone},
    {"Part ID", "Part ID", kIxNone},
    {"GoodsIN", "Invoice #;Part ID;Type #", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx19[] = {
    {"PrimaryKey", "Job #", kIxPrimaryUnique},
    {"Job Description", "Job Description", kIxNone},
};
const TIndexSpec kIdx20[] = {
    {"PrimaryKey", "Job #;Line #", kIxPrimaryUnique},
    {"Job", "Job #", kIxCaseInsensitiveSet},
    {"Part Id", "Part Id", kIxNone},
};
const TIndexSpec kIdx21[] = {
    {"PrimaryKey", "PartID", kIxPrimaryUnique},
};
const TIndexSpec kIdx22[] = {
    {"PrimaryKey", "Code", kIxPrimaryUnique},
};
const TIndexSpec kIdx23[] = {
    {"PrimaryKey", "Branch", kIxPrimaryUnique},
};
const TIndexSpec kIdx24[] = {
    {"PrimaryKey", "Part ID", kIxPrimaryUnique},
};
const TIndexSpec kIdx25[] = {
    {"PrimaryKey", "Customer ID", kIxPrimaryUnique},
    {"Number", "Number", kIxNone},
};
const TIndexSpec kIdx26[] = {
    {"PrimaryKey", "PartID", kIxPrimaryUnique},
    {"Dated", "Date", kIxDescendingCaseInsensitive},
};
const TIndexSpec kIdx27[] = {
    {"PrimaryKey", "Order #", kIxPrimaryUnique},
    {"Supplier #", "Supplier #", kIxNone},
    {"Part #", "Part #", kIxNone},
    {"Invoice #", "Invoice #", kIxNone},
    {"Part ID", "Part ID", kIxNone},
    {"Supplier#Part#", "Supplier #;Part #", kIxCaseInsensitiveSet},
    {"Supplier#Part#Date", "Supplier #;Part #;Date Ordered", kIxCaseInsensitiveSet},
    {"OneOffs", "Invoice #;Part ID;OneOff", kIxCaseInsensitiveSet},
    {"Supplier#DatePart#", "Supplier #;Date Ordered;Part #", kIxNone},
    {"OrderNum", "Ordernum", kIxNone},
};
const TIndexSpec kIdx28[] = {
    {"PrimaryKey", "Supplier #;Part #", kIxPrimaryUnique},
    {"PartIDSupplier", "Part ID;Supplier #", kIxCaseInsensitiveSet},
    {"Part ID", "Part ID", kIxNone},
    {"Part #", "Part #", kIxNone},
};
const TIndexSpec kIdx29[] = {
    {"PrimaryKey", "Payment #", kIxPrimaryUnique},
};
const TIndexSpec kIdx30[] = {
    {"PrimaryKey", "Period", kIxPrimaryUnique},
};
const TIndexSpec kIdx31[] = {
    {"PrimaryKey", "Part ID", kIxPrimaryUnique},
};
const TIndexSpec kIdx32[] = {
    {"PrimaryKey", "Customer #;Profile #", kIxPrimaryUnique},
    {"Profile", "Profile #", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx33[] = {
    {"PrimaryKey", "TracerNo", kIxPrimaryUnique},
};
const TIndexSpec kIdx34[] = {
    {"PrimaryKey", "Invoice #;Reminder", kIxPrimaryUnique},
    {"Invoice", "Invoice #", kIxCaseInsensitiveSet},
    {"RemindDate", "Date", kIxCaseInsensitiveSet},
    {"Reminder", "Reminder", kIxNone},
};
const TIndexSpec kIdx35[] = {
    {"PrimaryKey", "PartID", kIxPrimaryUnique},
    {"Dated", "Date", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx36[] = {
    {"PrimaryKey", "Sale #", kIxPrimaryUnique},
};
const TIndexSpec kIdx37[] = {
    {"PrimaryKey", "Invoice #", kIxPrimaryUnique},
};
const TIndexSpec kIdx38[] = {
    {"PrimaryKey", "Supplier #;Part #", kIxPrimaryUnique},
    {"Part #", "Part #", kIxNone},
    {"Supplier #", "Supplier #", kIxNone},
};
const TIndexSpec kIdx39[] = {
    {"PrimaryKey", "Staff #", kIxPrimaryUnique},
    {"Name", "Name", kIxNone},
};
const TIndexSpec kIdx40[] = {
    {"PrimaryKey", "PartID", kIxPrimaryUnique},
};
const TIndexSpec kIdx41[] = {
    {"PrimaryKey", "PartID", kIxPrimaryUnique},
};
const TIndexSpec kIdx42[] = {
    {"PrimaryKey", "Part ID", kIxPrimaryUnique},
    {"Supplier #", "Supplier #", kIxNone},
    {"Stock #", "Stock #", kIxNone},
    {"Description", "Description", kIxNone},
    {"Bin", "Bin", kIxNone},
    {"SupplierStock", "Supplier #;Stock #", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx43[] = {
    {"PrimaryKey", "StockType #", kIxPrimaryUnique},
};
const TIndexSpec kIdx44[] = {
    {"PrimaryKey", "SupplierID", kIxPrimaryUnique},
    {"Name", "Name", kIxCaseInsensitiveSet},
    {"Supplier #", "Supplier #", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx45[] = {
    {"PrimaryKey", "Company", kIxPrimaryUnique},
};
const TIndexSpec kIdx46[] = {
    {"PrimaryKey", "Terms #", kIxPrimaryUnique},
};
const TIndexSpec kIdx47[] = {
    {"PrimaryKey", "TracerNo", kIxPrimaryUnique},
    {"Doc", "DocNo", kIxCaseInsensitiveSet},
    {"Part", "PartID", kIxCaseInsensitiveSet},
    {"Named", "Name", kIxCaseInsensitiveSet},
    {"Dated", "Date", kIxDescendingCaseInsensitive},
    {"PartNo", "PartNo", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx48[] = {
    {"PrimaryKey", "Location;Date", kIxPrimaryUnique},
    {"PartNo", "PartNo", kIxNone},
    {"FromPrice", "FromPrice", kIxNone},
    {"Dated", "Date", kIxDescendingCaseInsensitive},
};
const TIndexSpec kIdx49[] = {
    {"PrimaryKey", "Vat Code", kIxPrimaryUnique},
    {"Description", "Vat Description", kIxCaseInsensitiveSet},
};
const TIndexSpec kIdx50[] = {
    {"PrimaryKey", "CustID;RegNo", kIxPrimaryUnique},
};

#define VEXO_TABLE(file, only, msg, idx) {file, only, msg, idx, sizeof(idx) / sizeof(idx[0])}

const TTableSpec kCatalogue[] = {
    VEXO_TABLE("Accounts.DB", false, "Tabela Accounts.DB is Busy!", kIdx0),
    VEXO_TABLE("Allmakes.DB", false, "Tabela Allmakes.DB is Busy!", kIdx1),
    VEXO_TABLE("Appointment.DB", false, "Tabela Appointment.DB is Busy!", kIdx2),
    VEXO_TABLE("OldAppointment.DB", false, "Tabela OldAppointment.DB is Busy!", kIdx3),
    VEXO_TABLE("Archhead.DB", false, "Tabela Archhead.DB is Busy!", kIdx4),
    VEXO_TABLE("ArchLine.DB", false, "Tabela ArchLine.DB is Busy!", kIdx5),
    VEXO_TABLE("ASLM.DB", false, "Tabela ASLM.DB is Busy!", kIdx6),
    VEXO_TABLE("brand.DB", false, "Tabela brand.DB is Busy!", kIdx7),
    VEXO_TABLE("Category.DB", false, "Tabela Category.DB is Busy!", kIdx8),
    VEXO_TABLE("Customer.DB", false, "Tabela Customer.DB is Busy!", kIdx9),
    VEXO_TABLE("Diary.DB", true, "Table Diary.DB is busy!", kIdx10),
    VEXO_TABLE("Deadstck.DB", false, "Tabela Deadstck.DB is Busy!", kIdx11),
    VEXO_TABLE("Discount.DB", false, "Tabela Discount.DB is Busy!", kIdx12),
    VEXO_TABLE("Export.DB", false, "Tabela Export.DB is Busy!", kIdx13),
    VEXO_TABLE("Graphics.DB", false, "Tabela Graphics.DB is Busy!", kIdx14),
    VEXO_TABLE("Histhead.DB", false, "Tabela Histhead.DB is Busy!", kIdx15),
    VEXO_TABLE("HistLine.DB", false, "Tabela HistLine.DB is Busy!", kIdx16),
    VEXO_TABLE("InvHead.DB", false, "Tabela InvHead.DB is Busy!", kIdx17),
    VEXO_TABLE("InvLine.DB", false, "Tabela InvLine.DB is Busy!", kIdx18),
    VEXO_TABLE("Jobhead.DB", false, "Tabela Jobhead.DB is Busy!", kIdx19),
    VEXO_TABLE("Jobline.DB", false, "Tabela Jobline.DB is Busy!", kIdx20),
    VEXO_TABLE("ListRef.DB", false, "Tabela ListRef.DB is Busy!", kIdx21),
    VEXO_TABLE("location.DB", false, "Tabela location.DB is Busy!", kIdx22),
    VEXO_TABLE("Locator.DB", false, "Tabela Locator.DB is Busy!", kIdx23),
    VEXO_TABLE("Notes.DB", false, "Tabela Notes.DB is Busy!", kIdx24),
    VEXO_TABLE("Number.DB", false, "Tabela Number.DB is Busy!", kIdx25),
    VEXO_TABLE("oneoffs.DB", false, "Tabela oneoffs.DB is Busy!", kIdx26),
    VEXO_TABLE("Orders.DB", false, "Tabela Orders.DB is Busy!", kIdx27),
    VEXO_TABLE("Partnos.DB", false, "Tabela Partnos.DB is Busy!", kIdx28),
    VEXO_TABLE("Payment.DB", false, "Tabela Payment.DB is Busy!", kIdx29),
    VEXO_TABLE("performance.DB", false, "Tabela performance.DB is Busy!", kIdx30),
    VEXO_TABLE("Previous.DB", false, "Tabela Previous.DB is Busy!", kIdx31),
    VEXO_TABLE("Profile.DB", false, "Tabela Profile.DB is Busy!", kIdx32),
    VEXO_TABLE("Reason.DB", false, "Tabela Reason.DB is Busy!", kIdx33),
    VEXO_TABLE("Reminder.DB", false, "Tabela Reminder.DB is Busy!", kIdx34),
    VEXO_TABLE("restore.DB", false, "Tabela restore.DB is Busy!", kIdx35),
    VEXO_TABLE("SaleType.DB", false, "Tabela SaleType.DB is Busy!", kIdx36),
    VEXO_TABLE("Sequence.DB", false, "Tabela Sequence.DB is Busy!", kIdx37),
    VEXO_TABLE("Source.DB", false, "Tabela Source.DB is Busy!", kIdx38),
    VEXO_TABLE("Staff.DB", false, "Tabela Staff.DB is Busy!", kIdx39),
    VEXO_TABLE("Stkchk1.db", false, "Tabela Stkchk1.db is Busy!", kIdx40),
    VEXO_TABLE("Stkchk2.db", false, "Tabela Stkchk2.db is Busy!", kIdx41),
    VEXO_TABLE("Stock.DB", false, "Tabela Stock.DB is Busy!", kIdx42),
    VEXO_TABLE("StockType.DB", false, "Tabela StockType.DB is Busy!", kIdx43),
    VEXO_TABLE("Supplier.DB", false, "Tabela Supplier.DB is Busy!", kIdx44),
    VEXO_TABLE("System.DB", false, "Tabela System.DB is Busy!", kIdx45),
    VEXO_TABLE("Terms.DB", false, "Tabela Terms.DB is Busy!", kIdx46),
    VEXO_TABLE("tracer.DB", false, "Tabela tracer.DB is Busy!", kIdx47),
    VEXO_TABLE("Tuned.DB", false, "Tabela Tuned.DB is Busy!", kIdx48),
    VEXO_TABLE("Vat.DB", false, "Tabela Vat.DB is Busy!", kIdx49),
    VEXO_TABLE("Vehicles.DB", false, "Tabela Vehicles.DB is Busy!", kIdx50),
};

#undef VEXO_TABLE

static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == kCatalogueTables);

}  // namespace

std::span<const TTableSpec> IndexCatalogue() { return kCatalogue; }

}  // namespace vexo::units

namespace vexo::units {

std::vector<std::string> SplitKeyFields(const std::string& fields) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string::npos) end = fields.size();
    std::string name = fields.substr(start, end - start);
    size_t first = name.find_first_not_of(' ');
    size_t last = name.find_last_not_of(' ');
    names.push_back(first == std::string::npos ? std::string() : name.substr(first, last - first + 1));
    start = end + 1;
  }
  return names;
}

}  // namespace vexo::units
