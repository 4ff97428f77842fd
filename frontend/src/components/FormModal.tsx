import { Alert, Form, Modal } from 'antd';
import { useEffect, useId, useState, type ReactNode } from 'react';
import { errorText } from '../lib/errors';

interface Props<T> {
  title: string;
  open: boolean;
  initialValues?: Partial<T>;
  onCancel: () => void;
  // Resolves when the server accepted; a refusal is shown in the dialog with the server's message.
  onSubmit: (values: T) => Promise<unknown>;
  okText?: string;
  // The dialog confirms an action that destroys data.
  danger?: boolean;
  children: ReactNode | ((form: ReturnType<typeof Form.useForm<T>>[0]) => ReactNode);
}

export function FormModal<T extends object>({ title, open, initialValues, onCancel, onSubmit, okText, danger, children }: Props<T>) {
  const [form] = Form.useForm<T>();
  // Field ids are prefixed with the form's name; dialogs stay mounted, so each needs its own.
  const formName = 'form' + useId().replace(/[^a-zA-Z0-9]/g, '');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!open) return;
    setError(null);
    form.resetFields();
    if (initialValues) form.setFieldsValue(initialValues as Parameters<typeof form.setFieldsValue>[0]);
    // Only a newly opened dialog takes the initial values.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const submit = async () => {
    let values: T;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await onSubmit(values);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title={title}
      open={open}
      onCancel={onCancel}
      onOk={submit}
      okText={okText ?? '保存'}
      okButtonProps={{ danger }}
      confirmLoading={saving}
      forceRender
    >
      <Form<T> form={form} name={formName} layout="vertical" preserve={false}>
        {typeof children === 'function' ? children(form) : children}
      </Form>
      {error && <Alert type="error" showIcon message={error} role="alert" />}
    </Modal>
  );
}
