/*
 * Rethrows a stored exception so that typed handlers can pick its text.
 */
#include "core/base/messageerror.h"

#include "core/text/catalogue.h"

namespace tovra {

QString messageOf(const std::exception_ptr &error)
{
    try {
        // error must not be null: rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const MessageError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return Tr::tr("不明なエラー");
    }
}

} // namespace tovra
