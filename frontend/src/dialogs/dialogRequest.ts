/** The request of the one open dialog: a notice or a (dangerous) confirmation. */
export interface DialogRequest {
  title: string;
  /** Paragraph under the heading; not drawn when absent or empty. */
  body?: string;
  /** Label of the OK button; `btn_ok` when absent or empty. */
  okText?: string;
  /** Label of the cancel button; `btn_cancel` when absent; no cancel button when empty. */
  cancelText?: string;
  /** The OK button is drawn in red. */
  danger?: boolean;
  onOk: () => void;
  onCancel?: () => void;
  /** Runs for every way of closing other than confirming. */
  onDismiss?: () => void;
}
