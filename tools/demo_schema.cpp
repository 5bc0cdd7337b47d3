#include "tools/demo_schema.h"

namespace vexo::tools {

namespace {

// Level 4 tables keep to the types that level knows (no logical, long,
// autoincrement, time, timestamp, BCD or bytes).
const DemoTable kTables[] = {
    {"Accounts.DB", 7, 2, Volume::Few, "Program:A20,Type:A10,Description:A40,Balance:$,Updated:D"},
    {"Allmakes.DB", 5, 1, Volume::Few, "WarnLevel:S,Make:A30,SwitchSupplier:L,Notes:M40"},
    {"Appointment.DB", 7, 1, Volume::Few, "Appointment #:I,Date:D,Time:T,Customer ID:A12,Details:M60"},
    {"OldAppointment.DB", 7, 1, Volume::Few, "Appointment #:I,Date:D,Time:T,Customer ID:A12,Details:M60"},
    {"Archhead.DB", 7, 1, Volume::Big,
     "Invoice #:I,Invoice Date:D,Customer ID:A12,Invoice No:A12,Reference:A20,Account Batch:I,"
     "CustomerName:A40,Payment Code:A4,Total:$,Vat:$,Notes:M80"},
    {"ArchLine.DB", 7, 2, Volume::Big,
     "Invoice #:I,Line #:S,Staff #:S,Type #:S,Stock #:A16,Part ID:A20,Description:A40,Quantity:N,Price:$"},
    {"ASLM.DB", 4, 2, Volume::Few, "PartNo:A20,Type:A4,Cost:$,Date:D"},
    {"brand.DB", 4, 2, Volume::Few, "Supplier#:A10,Part#:A20,Brand:A30"},
    {"Category.DB", 4, 2, Volume::Few, "Category:A20,Profile #:S,Profile Item:A30"},
    {"Customer.DB", 7, 1, Volume::Big,
     "Customer ID:A12,Name:A40,AccountRef:A12,Ref:A20,Address:A40,Town:A30,Postcode:A10,Phone:A20,"
     "Credit Limit:$,Balance:$,Since:D,Notes:M120,Country:A40!"},
    {"Diary.DB", 7, 1, Volume::Few, "Date:D,Entry:M80,Created:@"},
    {"Deadstck.DB", 5, 2, Volume::Few, "Branch:A4,PartNo:A20,Quantity:I,Since:D"},
    {"Discount.DB", 4, 1, Volume::Few, "Discount #:S,Description:A30,Rate:N"},
    {"Export.DB", 5, 1, Volume::Few, "PartNo:A20,Exported:@,Sent:L"},
    {"Graphics.DB", 7, 1, Volume::Few, "OpenInvLogo:A20,Logo:G20,Caption:A40,Document:O20"},
    {"Histhead.DB", 5, 1, Volume::Big,
     "Invoice #:I,Customer ID:A12,Invoice Date:D,Invoice No:A12,Reference:A20,Account Batch:I,"
     "CustomerName:A40,Payment Code:A4,Total:$,Vat:$,Notes:M80"},
    {"HistLine.DB", 5, 2, Volume::Big,
     "Invoice #:I,Line #:S,Type #:S,Staff #:S,Stock #:A16,Part ID:A20,Description:A40,Quantity:N,Price:$"},
    {"InvHead.DB", 7, 1, Volume::Big,
     "Invoice #:I,Reference:A20,Customer ID:A12,Invoice Date:D,Total:$,Paid:L,Deposit:#2,Notes:F60"},
    {"InvLine.DB", 7, 2, Volume::Big,
     "Invoice #:I,Line #:S,Stock #:A16,Part ID:A20,Type #:S,Description:A40,Quantity:N,Price:$"},
    {"Jobhead.DB", 7, 1, Volume::Few, "Job #:+,Job Description:A60,Opened:@,Notes:F60"},
    {"Jobline.DB", 7, 2, Volume::Few, "Job #:I,Line #:S,Part Id:A20,Hours:N"},
    {"ListRef.DB", 4, 1, Volume::Few, "PartID:A20,Ref:A20"},
    {"location.DB", 4, 1, Volume::Few, "Code:A6,Description:A30"},
    {"Locator.DB", 4, 1, Volume::Few, "Branch:A4,Address:A60"},
    {"Notes.DB", 5, 1, Volume::Few, "Part ID:A20,Note:M100,Purchase:L!"},
    {"Number.DB", 4, 1, Volume::Few, "Customer ID:A12,Number:A20"},
    {"oneoffs.DB", 5, 1, Volume::Few, "PartID:A20,Date:D,Price:$"},
    {"Orders.DB", 7, 1, Volume::Big,
     "Order #:I,Supplier #:A10,Part #:A20,Invoice #:I,Part ID:A20,Date Ordered:D,OneOff:L,Quantity:S,"
     "Cost:$,OrderNum:S!"},
    {"Partnos.DB", 4, 2, Volume::Few, "Supplier #:A10,Part #:A20,Part ID:A20"},
    {"Payment.DB", 4, 1, Volume::Few, "Payment #:S,Description:A30"},
    {"performance.DB", 5, 1, Volume::Few, "Period:A6,Sales:$,Margin:N"},
    {"Previous.DB", 4, 1, Volume::Few, "Part ID:A20,Previous Part:A20"},
    {"Profile.DB", 4, 2, Volume::Few, "Customer #:A12,Profile #:S,Value:A30"},
    {"Reason.DB", 4, 1, Volume::Few, "TracerNo:A12,Reason:A60"},
    {"Reminder.DB", 5, 2, Volume::Few, "Invoice #:I,Reminder:S,Date:D,Sent:L"},
    {"restore.DB", 5, 1, Volume::Few, "PartID:A20,Date:D,Quantity:I"},
    {"SaleType.DB", 4, 1, Volume::Few, "Sale #:S,Description:A30"},
    {"Sequence.DB", 5, 1, Volume::Few, "Invoice #:I,Next:I"},
    {"Source.DB", 4, 2, Volume::Few, "Supplier #:A10,Part #:A20,Lead Days:S"},
    {"Staff.DB", 7, 1, Volume::Few, "Staff #:S,Name:A40,Started:D,Photo:B20,Token:Y8,Active:L"},
    {"Stkchk1.db", 5, 1, Volume::Few, "PartID:A20,Counted:I,Checked:@"},
    {"Stkchk2.db", 5, 1, Volume::Few, "PartID:A20,Counted:I,Checked:@"},
    {"Stock.DB", 7, 1, Volume::Big,
     "Part ID:A20,Supplier #:A10,Stock #:A16,Description:A40,Bin:A8,Quantity:I,Cost:$,Retail:$,"
     "Vat Code:A2,Last Sold:D,Details:M80,Discontinued:L,Weight:#3"},
    {"StockType.DB", 4, 1, Volume::Few, "StockType #:S,Description:A30"},
    {"Supplier.DB", 7, 1, Volume::Few, "SupplierID:A10,Name:A40,Supplier #:A10,Phone:A20,Email:A60,Notes:M60"},
    {"System.DB", 7, 1, Volume::Single,
     "Company:A40,In Use:S,ReIndex:D,Data Level:S,WebDefRetail:L!,OneOff:L!"},
    {"Terms.DB", 4, 1, Volume::Few, "Terms #:S,Description:A30,Days:S"},
    {"tracer.DB", 7, 1, Volume::Few, "TracerNo:I,DocNo:A12,PartID:A20,Name:A40,Date:D,PartNo:A20,Quantity:I"},
    {"Tuned.DB", 5, 2, Volume::Few, "Location:A4,Date:D,PartNo:A20,FromPrice:$,ToPrice:$"},
    {"Vat.DB", 4, 1, Volume::Few, "Vat Code:A2,Vat Description:A30,Rate:N"},
    {"Vehicles.DB", 7, 2, Volume::Few, "CustID:A12,RegNo:A10,Make:A20,Model:A20,Year:S"},
};

}  // namespace

std::span<const DemoTable> DemoTables() { return kTables; }

}  // namespace vexo::tools
